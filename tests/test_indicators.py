import numpy as np
import pytest
from oracles import gini, qsr, scatter

import jax.numpy as jnp

from orvo_sae.kernels.simulations.ebp_monte_carlo import (
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
)

ALL_INDICATORS = (
    calc_mean,
    calc_median,
    calc_headcount,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_gini,
    calc_qsr,
)
WIDTH = 14
LINE = 10.0


def _padded(rows, dtype, seed=0):
    """Rows scattered over padded rows of junk (`oracles.scatter`), with their sizes."""
    y, mask = scatter(rows, WIDTH, np.random.default_rng(seed))
    return (
        jnp.asarray(y, dtype),
        jnp.asarray(mask, dtype),
        jnp.asarray(mask.sum(axis=1), dtype),
    )


KNOWN = [
    ("mean", calc_mean, [2.0, 4.0, 9.0], 5.0),
    ("mean one unit", calc_mean, [7.0], 7.0),
    ("median even", calc_median, [4.0, 1.0, 3.0, 2.0], 2.5),
    ("median odd", calc_median, [5.0, 1.0, 3.0], 3.0),
    ("median one unit", calc_median, [7.0], 7.0),
    ("gini two units", calc_gini, [1.0, 3.0], 0.25),
    ("gini equal", calc_gini, [2.0, 2.0, 2.0, 2.0], 0.0),
    ("gini one unit", calc_gini, [7.0], 0.0),
    ("gini all zero", calc_gini, [0.0, 0.0, 0.0], 0.0),
    ("gini negative sum", calc_gini, [-1.0, -2.0, 1.0], 0.0),
    ("qsr 1..10", calc_qsr, list(range(1, 11)), 19.0 / 3.0),
    # A fifth of 7 units is 1.4: bottom 1 + 0.4·2, top 7 + 0.4·6.
    ("qsr 1..7", calc_qsr, list(range(1, 8)), 47.0 / 9.0),
    ("qsr 1..5", calc_qsr, list(range(1, 6)), 5.0),
    ("qsr 1..6", calc_qsr, list(range(1, 7)), (6.0 + 0.2 * 5.0) / (1.0 + 0.2 * 2.0)),
    ("qsr four units", calc_qsr, [1.0, 2.0, 3.0, 4.0], 0.0),
    # One unit exactly on the line: not poor and no gap.
    ("fgt0 on line", calc_headcount, [5.0, LINE, 15.0, 9.99], 0.5),
    ("fgt1 on line", calc_poverty_gap, [5.0, LINE, -LINE, 20.0], (0.5 + 2.0) / 4),
    ("fgt2 on line", calc_poverty_severity, [5.0, LINE, -LINE, 20.0], (0.25 + 4.0) / 4),
]


@pytest.mark.parametrize("dtype", [jnp.float32, jnp.float64])
@pytest.mark.parametrize("fn, values, expected", [c[1:] for c in KNOWN], ids=[c[0] for c in KNOWN])
def test_indicator_known_value_with_empty_neighbour(fn, values, expected, dtype):
    y, mask, N_i = _padded([values, [], [3.0, 50.0, 8.0, 1.0, 2.0, 6.0]], dtype)
    out = fn(y, mask, N_i, jnp.asarray(LINE, dtype))
    assert out.dtype == dtype
    tol = 1e-5 if dtype == jnp.float32 else 1e-12
    np.testing.assert_allclose(np.asarray(out[:2], np.float64), [expected, 0.0], rtol=tol, atol=tol)


@pytest.mark.parametrize("fn", ALL_INDICATORS, ids=lambda f: f.__name__)
def test_indicator_of_empty_area_is_zero(fn):
    y, mask, N_i = _padded([[], []], jnp.float32, seed=3)
    np.testing.assert_array_equal(np.asarray(fn(y, mask, N_i, jnp.float32(LINE))), 0.0)


def _reference(name, v, line):
    v = np.sort(np.asarray(v, np.float64))
    if name == "calc_mean":
        return v.mean()
    if name == "calc_median":
        return np.median(v)
    if name == "calc_headcount":
        return np.mean(v < line)
    if name == "calc_poverty_gap":
        return np.mean(np.maximum(1 - v / line, 0))
    if name == "calc_poverty_severity":
        return np.mean(np.maximum(1 - v / line, 0) ** 2)
    if name == "calc_gini":
        return gini(v)
    if name == "calc_qsr":
        return qsr(v)
    raise AssertionError(name)


@pytest.mark.parametrize("fn", ALL_INDICATORS, ids=lambda f: f.__name__)
def test_indicators_match_dense_reference_on_random_rows(fn):
    rng = np.random.default_rng(11)
    rows = [rng.lognormal(2.0, 0.7, size=n) for n in (5, 6, 9, 11, 13, 14)]
    y, mask, N_i = _padded(rows, jnp.float64, seed=5)
    out = np.asarray(fn(y, mask, N_i, LINE))
    expected = [_reference(fn.__name__, r, LINE) for r in rows]
    np.testing.assert_allclose(out, expected, rtol=1e-10)

    y32, mask32, N32 = (a.astype(jnp.float32) for a in (y, mask, N_i))
    out32 = np.asarray(fn(y32, mask32, N32, jnp.float32(LINE)))
    np.testing.assert_allclose(out32, out, rtol=2e-5, atol=1e-6)


@pytest.mark.parametrize("fn", [calc_mean, calc_median, calc_gini, calc_qsr], ids=lambda f: f.__name__)
def test_indicators_without_poverty_line_ignore_it(fn):
    y, mask, N_i = _padded([list(range(1, 11)), [4.0, 1.0]], jnp.float64, seed=8)
    np.testing.assert_array_equal(np.asarray(fn(y, mask, N_i)), np.asarray(fn(y, mask, N_i, 123.0)))


def test_qsr_matches_dense_reference_on_many_float32_areas():
    # Sizes 0 to 60, scattered over padded rows of junk, in the simulation's float32.
    rng = np.random.default_rng(17)
    sizes = np.concatenate([np.arange(12), rng.integers(12, 61, size=28)])
    rows = [rng.lognormal(3.0, 0.8, size=n) for n in sizes]
    y, mask = scatter(rows, int(sizes.max()) + 3, rng)
    f32 = jnp.float32
    out = calc_qsr(jnp.asarray(y, f32), jnp.asarray(mask, f32), jnp.asarray(mask.sum(axis=1), f32), f32(LINE))
    assert out.dtype == f32
    np.testing.assert_allclose(np.asarray(out, np.float64), [qsr(r) for r in rows], rtol=2e-5)


# ---------------------------------------------------------------------------
# The indicator table: one declaration for the option table, the registry and
# the native kernel's codes


def test_option_table_registry_and_native_codes_come_from_the_indicator_table():
    from orvo_sae.core.enumerations import INDICATORS, Indicator
    from orvo_sae.core.options import INDICATOR
    from orvo_sae.kernels.mse.bootstrap_unit import INDICATOR_REGISTRY
    from orvo_sae.kernels.simulations import ebp_monte_carlo

    assert [entry.member for entry in INDICATORS] == list(Indicator)
    assert sorted(entry.code for entry in INDICATORS) == list(range(len(Indicator)))
    assert INDICATOR == {name: entry.member.value for entry in INDICATORS for name in entry.names}
    assert all(type(value) is str for value in INDICATOR.values())
    assert list(INDICATOR_REGISTRY) == [m.value for m in Indicator]
    for entry in INDICATORS:
        fn = getattr(ebp_monte_carlo, entry.function)
        assert INDICATOR_REGISTRY[entry.member] is fn
        assert ebp_monte_carlo._NATIVE_INDICATORS[fn] == entry.code


def test_native_kernel_computes_each_table_entry_under_its_code():
    # With no random part (sigma_e = 0, u_scale = 0) every census is the design's
    # second column; the kernel's value under an entry's code must be the entry's
    # own function on it. The rows give seven different values per indicator, so
    # two swapped codes cannot pass.
    from orvo_sae.core.enumerations import INDICATORS
    from orvo_sae.kernels.simulations import ebp_monte_carlo, native

    rng = np.random.default_rng(23)
    rows = [rng.lognormal(2.0, 0.7, size=n) for n in (7, 11, 12, 16)]
    width = 16
    X = np.zeros((len(rows), width, 2), np.float32)
    mask = np.zeros((len(rows), width), np.float32)
    for a, values in enumerate(rows):
        X[a, : len(values)] = np.column_stack([np.ones(len(values)), values])
        mask[a, : len(values)] = 1.0
    n_areas = len(rows)
    census = native.census(X, mask, jnp.array([0.0, 1.0]), jnp.zeros(n_areas), jnp.zeros(n_areas),
                           jnp.arange(n_areas), 0.0, 0.0, 0.0, LINE)
    keys = jnp.zeros((2, 2), jnp.uint32)
    codes = [entry.code for entry in INDICATORS]
    out, _ = native.indicator_means(keys, census, codes, "none")
    out = np.asarray(out)
    y, m = jnp.asarray(X[..., 1]), jnp.asarray(mask)
    expected = np.stack([
        np.asarray(getattr(ebp_monte_carlo, entry.function)(y, m, m.sum(axis=1), jnp.float32(LINE)), np.float64)
        for entry in INDICATORS
    ])
    # Every indicator tells the rows apart, and no two indicators agree on a row.
    assert all(len(np.unique(np.round(row, 6))) == n_areas for row in expected)
    assert all(len(np.unique(np.round(col, 6))) == len(codes) for col in expected.T)
    np.testing.assert_allclose(out, expected, rtol=2e-6)


def test_native_kernel_knows_no_code_past_the_table():
    from orvo_sae.core.enumerations import INDICATORS
    from orvo_sae.kernels.simulations import ebp_monte_carlo, native

    # The count of infinite outcomes is an output of its own, no code after the table's.
    known = sorted(ebp_monte_carlo._NATIVE_INDICATORS.values())
    assert known == sorted(entry.code for entry in INDICATORS) == list(range(len(INDICATORS)))
    census = native.census(np.ones((1, 2, 1)), np.ones((1, 2)), jnp.ones(1), jnp.zeros(1), jnp.zeros(1),
                           jnp.arange(1), 0.0, 0.0, 0.0, LINE)
    with pytest.raises(Exception, match="unknown indicator code"):
        np.asarray(native.indicator_means(jnp.zeros((1, 2), jnp.uint32), census, [len(known)], "none")[0])
