"""Shared pieces of the unit-level fits: the padded sample, the seed rule and the result rows."""

import math

import jax
import numpy as np
import polars as pl
import pytest
from scipy.stats import norm

from orvo_sae.models import _results
from orvo_sae.models._eblup import _padded_sample
from orvo_sae.models._results import fixed_effect_rows, positive_cv, prediction_rows, rng_key, signed_cv


@pytest.fixture
def sample():
    # Sorted by area, as the fits collect it; area "9" is not in the population.
    return pl.DataFrame(
        {
            "area": ["1", "1", "1", "10", "2", "2", "9"],
            "y": [0.0] * 7,
            "x1": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
            "x2": [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0],
        }
    )


@pytest.mark.parametrize("intercept", [True, False])
def test_padded_sample_blocks(sample, intercept):
    layout = _padded_sample(
        sample, "area", ["x1", "x2"], ["1", "10", "2", "9"], ["1", "10", "2", "5"], intercept
    )
    ones = [[1.0]] * 3 if intercept else [[]] * 3
    block_1 = np.hstack([ones, [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]])
    assert layout.X.shape == (3, 3, 3 if intercept else 2)
    np.testing.assert_array_equal(layout.X[0], block_1)
    # Shorter blocks end in zero rows with mask 0.
    np.testing.assert_array_equal(layout.X[1, 1:], 0.0)
    np.testing.assert_array_equal(layout.mask, [[1, 1, 1], [1, 0, 0], [1, 1, 0]])
    np.testing.assert_array_equal(layout.area_idx_in_pop, [0, 1, 2])
    assert layout.X.dtype == np.float64 and layout.mask.dtype == np.float64


def test_padded_sample_of_one_area_is_full():
    frame = pl.DataFrame({"area": ["3"] * 5, "x1": np.arange(5.0), "x2": np.ones(5)})
    layout = _padded_sample(frame, "area", ["x1", "x2"], ["3"], ["1", "3"])
    assert layout.X.shape == (1, 5, 3)
    np.testing.assert_array_equal(layout.X[0, :, 0], 1.0)
    np.testing.assert_array_equal(layout.mask, 1.0)
    np.testing.assert_array_equal(layout.area_idx_in_pop, [1])


def test_padded_sample_without_common_areas_is_empty(sample):
    layout = _padded_sample(sample, "area", ["x1", "x2"], ["1", "10"], ["4"])
    assert layout.X.shape == (0, 0, 3) and layout.mask.shape == (0, 0)
    assert layout.area_idx_in_pop.shape == (0,)


def test_seed_rule():
    key = jax.random.key_data(rng_key(7))
    np.testing.assert_array_equal(key, jax.random.key_data(jax.random.PRNGKey(7)))
    # Equal NumPy generator states give equal keys, through the parent package.
    a = jax.random.key_data(rng_key(np.random.default_rng(3)))
    b = jax.random.key_data(rng_key(np.random.default_rng(3)))
    np.testing.assert_array_equal(a, b)
    # None draws the seed from NumPy's global generator, in [0, 2**30).
    state = np.random.get_state()
    try:
        drawn = jax.random.key_data(rng_key(None))
        np.random.set_state(state)
        expected = jax.random.key_data(jax.random.PRNGKey(np.random.randint(0, 2**30)))
    finally:
        np.random.set_state(state)
    np.testing.assert_array_equal(drawn, expected)


@pytest.mark.parametrize("seed", [2**63 - 1, -(2**63)])
def test_seeds_at_the_ends_of_64_bits_make_their_keys(seed):
    np.testing.assert_array_equal(
        jax.random.key_data(rng_key(seed)), jax.random.key_data(jax.random.PRNGKey(seed))
    )


def test_seed_the_parent_package_derives_out_of_range_is_refused(monkeypatch):
    monkeypatch.setattr(_results, "seed_from_random_state", lambda rstate: 2**64)
    with pytest.raises(ValueError) as info:
        rng_key(np.random.default_rng(3))
    message = str(info.value)
    assert message.startswith("rstate=Generator(PCG64)")
    assert "gives the seed 18446744073709551616, which is not a valid seed: a seed is an integer" in message


@pytest.mark.parametrize(
    "pred, mse, cv, lci, uci",
    [(10.0, 4.0, 0.2, 6.08, 13.92), (-2.0, 4.0, 0.0, -5.92, 1.92), (0.0, 1.0, 0.0, -1.96, 1.96)],
)
def test_prediction_rows(pred, mse, cv, lci, uci):
    (row,) = prediction_rows([7], {"Mean": np.array([pred])}, {"Mean": np.array([mse])}, cv=positive_cv)
    assert row.area == 7 and type(row.area) is int and row.indicator == "Mean"
    assert (row.pred, row.mse) == (pred, mse)
    assert (
        row.cv == pytest.approx(cv)
        and row.lci == pytest.approx(lci)
        and row.uci == pytest.approx(uci)
    )


@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize("cv_rule", [positive_cv, signed_cv])
def test_infinite_estimate_and_mse_give_nan_spreads_without_numpy_warnings(cv_rule):
    # A Box-Cox draw beyond the domain makes a mean and its MSE infinite; the fit warns
    # of it in its own words.
    (row,) = prediction_rows(["a"], {"Mean": np.array([np.inf])}, {"Mean": np.array([np.inf])}, cv=cv_rule)
    assert row.pred == np.inf and row.mse == np.inf
    assert np.isnan(row.cv) and np.isnan(row.lci) and row.uci == np.inf


@pytest.mark.parametrize(
    "pred, mse, cv",
    [(10.0, 4.0, 0.2), (-2.0, 4.0, -1.0), (0.0, 1.0, 0.0), (5.0, -1.0, float("nan"))],
)
def test_area_level_cv_keeps_the_sign_of_the_estimate(pred, mse, cv):
    (row,) = prediction_rows(["a"], {"mean": [pred]}, {"mean": [mse]}, cv=signed_cv)
    assert row.indicator == "mean" and row.cv == pytest.approx(cv, nan_ok=True)


@pytest.mark.parametrize(
    "rstate", [7, np.int64(7), np.random.default_rng(3), np.random.RandomState(3)], ids=repr
)
def test_both_seed_rules_agree_on_every_random_state(rstate):
    import copy

    unit_key = rng_key(copy.deepcopy(rstate))
    area_key = rng_key(copy.deepcopy(rstate), int_is_seed=False)
    np.testing.assert_array_equal(jax.random.key_data(unit_key), jax.random.key_data(area_key))


@pytest.mark.parametrize("used", [True, False], ids=["draws", "draws-nothing"])
@pytest.mark.parametrize("int_is_seed", [True, False], ids=["unit-level", "area-level"])
@pytest.mark.parametrize("rstate", [True, np.True_], ids=repr)
def test_both_seed_rules_refuse_a_bool(rstate, int_is_seed, used):
    # Python counts a bool an integer: as a seed it would be read as 1.
    with pytest.raises(TypeError, match=r"^rstate=(True|np.True_) is not a random state: rstate must be an integer"):
        rng_key(rstate, int_is_seed=int_is_seed, used=used)


def test_prediction_rows_are_area_major():
    rows = prediction_rows(
        ["A", "B"],
        {"Mean": [1.0, 2.0], "Gini": [0.3, 0.4]},
        {"Mean": [0.1, 0.2], "Gini": [0.01, 0.02]},
        cv=positive_cv,
    )
    assert [(r.area, r.indicator, r.pred) for r in rows] == [
        ("A", "Mean", 1.0),
        ("A", "Gini", 0.3),
        ("B", "Mean", 2.0),
        ("B", "Gini", 0.4),
    ]


def testfixed_effect_rows():
    rows = fixed_effect_rows(
        ["Intercept", "x", "flat"], np.array([2.0, -30.0, 1.0]), np.array([0.5, 1.0, 0.0])
    )
    intercept, x, flat = rows
    assert (intercept.term, intercept.est, intercept.se, intercept.t_score) == (
        "Intercept",
        2.0,
        0.5,
        4.0,
    )
    assert intercept.p_value == pytest.approx(2 * norm.sf(4.0), rel=1e-12)
    assert (intercept.lci, intercept.uci) == pytest.approx((2.0 - 0.98, 2.0 + 0.98))
    # Far in the tail the p-value keeps its precision instead of rounding to 0.
    assert x.p_value == pytest.approx(2 * norm.sf(30.0), rel=1e-10) and x.p_value > 0
    assert (flat.t_score, flat.p_value) == (0.0, 1.0)
    assert all(
        isinstance(v, float)
        for r in rows
        for v in (r.est, r.se, r.t_score, r.p_value, r.lci, r.uci)
    )
    assert math.isclose(flat.lci, 1.0) and math.isclose(flat.uci, 1.0)


@pytest.mark.parametrize(
    "values, expected",
    [
        (pl.Series([1.0, np.nan, np.inf, -np.inf, None]), [False, True, True, True, None]),
        (pl.Series([1, 2, None], dtype=pl.Int64), [False, False, None]),
        (pl.Series([True, False]), [False, False]),
    ],
)
def test_non_finite_on_a_column_leaves_nulls_to_the_null_rules(values, expected):
    from orvo_sae.models._inputs import non_finite

    assert pl.select(non_finite(pl.lit(values))).to_series().to_list() == expected


def test_non_finite_on_an_array_is_the_plain_mask():
    from orvo_sae.models._inputs import non_finite

    np.testing.assert_array_equal(non_finite(np.array([0.0, np.nan, np.inf, -1.0])), [False, True, True, False])
