"""The Monte Carlo kernel's random stream: the generator against published and
independent answers, the unit counter across blocks, and the draws of an area
whose work the kernel cuts into runs."""

import numpy as np
import pytest

import jax
import jax.numpy as jnp

from orvo_sae.kernels.simulations import native
from orvo_sae.kernels.simulations.ebp_monte_carlo import (
    _SIM_BYTES_BUDGET,
    average_indicators,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
)

# ---------------------------------------------------------------------------
# An independent rendering of the generator: Philox4x32-10 and Box-Muller in NumPy

_M0, _M1, _W0, _W1 = 0xD2511F53, 0xCD9E8D57, 0x9E3779B9, 0xBB67AE85
_LOW = np.uint64(0xFFFFFFFF)


def _philox(counters, key):
    """Philox4x32-10 of the rows of `counters` (n, 4) under `key`, from its definition."""
    x0, x1, x2, x3 = (np.asarray(counters, np.uint64)[:, i] for i in range(4))
    k0, k1 = int(key[0]), int(key[1])
    for _ in range(10):
        p0, p1 = np.uint64(_M0) * x0, np.uint64(_M1) * x2
        x0, x1, x2, x3 = (
            (p1 >> np.uint64(32)) ^ x1 ^ np.uint64(k0),
            p1 & _LOW,
            (p0 >> np.uint64(32)) ^ x3 ^ np.uint64(k1),
            p0 & _LOW,
        )
        k0, k1 = (k0 + _W0) & 0xFFFFFFFF, (k1 + _W1) & 0xFFFFFFFF
    return np.stack([x0, x1, x2, x3], axis=1)


def _box_muller(w1, w2):
    # 24-bit uniforms, the first in (0, 1] so that its logarithm is finite.
    u1 = ((w1 >> np.uint64(8)) + np.uint64(1)).astype(float) * 2.0**-24
    u2 = (w2 >> np.uint64(8)).astype(float) * 2.0**-24
    radius = np.sqrt(-2.0 * np.log(u1))
    return radius * np.cos(2 * np.pi * u2), radius * np.sin(2 * np.pi * u2)


def _normals(key, area, stream, n_blocks):
    """Four normals per counter (block, area, stream, 0), block = 0 .. n_blocks − 1."""
    counters = np.zeros((n_blocks, 4), np.uint64)
    counters[:, 0] = np.arange(n_blocks)
    counters[:, 1] = area
    counters[:, 2] = stream
    w = _philox(counters, key)
    c01, s01 = _box_muller(w[:, 0], w[:, 1])
    c23, s23 = _box_muller(w[:, 2], w[:, 3])
    return np.stack([c01, s01, c23, s23], axis=1).ravel()


# Random123's known-answer vectors of Philox4x32 with 10 rounds: counter, key, output.
KNOWN_ANSWERS = [
    ((0, 0, 0, 0), (0, 0), (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
    ((0xFFFFFFFF,) * 4, (0xFFFFFFFF,) * 2, (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
    (
        (0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344),
        (0xA4093822, 0x299F31D0),
        (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1),
    ),
]


@pytest.mark.parametrize("counter, key, expected", KNOWN_ANSWERS, ids=["zeros", "ones", "pi"])
def test_generator_gives_the_published_philox_answers(counter, key, expected):
    words = native.philox4x32(jnp.array(key, jnp.uint32), jnp.array([counter], jnp.uint32))
    assert [int(w) for w in np.asarray(words)[0]] == list(expected)
    # The NumPy rendering below is checked against the same vectors.
    assert [int(w) for w in _philox([counter], key)[0]] == list(expected)


@pytest.mark.parametrize("key", [(0, 0), (12345, 678), (0xFFFFFFFF, 0x9E3779B9)])
def test_unit_and_area_normals_match_an_independent_philox_box_muller(key):
    areas = np.array([0, 3, 77, 4_000_000])
    z, e = native.unit_normals(jnp.array(key, jnp.uint32), jnp.asarray(areas, jnp.int32), 1000)
    for i, area in enumerate(areas):
        # Unit j is word j mod 4 of counter (j // 4, area, 0, 0); the area effect is
        # the first normal of counter (0, area, 1, 0).
        np.testing.assert_allclose(np.asarray(e[i], float), _normals(key, area, 0, 250), rtol=1e-5, atol=1e-5)
        assert float(z[i]) == pytest.approx(_normals(key, area, 1, 1)[0], rel=1e-5, abs=1e-5)


# ---------------------------------------------------------------------------
# The census of an area: one unit counter across blocks, every draw of every run


LAYOUTS = ["padded", "rows"]


def _one_area_census(values, area, sigma_e, u_scale, line, layout):
    """One area whose unit j has x'β = values[j]: a padded row of design (1, value),
    or the census rows of the values with the intercept in β; β = (0, 1)."""
    n = len(values)
    rest = (jnp.array([0.0, 1.0]), jnp.zeros(1), jnp.full(1, u_scale))
    if layout == "padded":
        X = jnp.asarray(np.stack([np.ones(n), values], axis=1)[None])
        return native.census(X, jnp.ones((1, n)), *rest, jnp.array([area]), sigma_e, 0.0, 0.0, line)
    # Behind other units, so that the area's first row is not the census's first.
    X = jnp.asarray(np.concatenate([np.full(7, 99.0), values])[:, None])
    rows = native.census_rows(X, jnp.array([7]), jnp.array([n]), jnp.array([area]), n)
    return native.census_of(rows, *rest, sigma_e, 0.0, 0.0, line)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_an_area_census_is_its_area_normal_plus_each_of_its_own_unit_normals(layout):
    key = jnp.array([2024, 11], jnp.uint32)
    n, area = 150, 9
    census = _one_area_census(np.zeros(n), area, sigma_e=1.0, u_scale=1.0, line=1.0, layout=layout)
    (y,), _ = native.populations(key[None], census, "none")
    z, e = native.unit_normals(key, jnp.array([area]), n)
    # y = (0 + (0 + z·1)) + e·1 in float32: exactly z + e, unit by unit.
    np.testing.assert_array_equal(np.asarray(y[0]), np.asarray(z[0] + e[0]))
    # Past the first block of 64 units the counter goes on: no unit repeats another.
    assert np.unique(np.asarray(e[0])).size == n


@pytest.mark.parametrize("layout", LAYOUTS)
def test_an_area_cut_into_runs_of_draws_averages_exactly_its_draws(layout):
    """An area of 300,000 units is simulated in runs of draws; the 11 draws' average
    equals the average of the same keys taken one at a time."""
    rng = np.random.default_rng(4)
    census = _one_area_census(rng.normal(1.0, 0.5, 300_000), 5, sigma_e=0.4, u_scale=0.3, line=1.0, layout=layout)
    keys = jax.random.split(jax.random.PRNGKey(12), 11)
    fns = (calc_mean, calc_headcount, calc_poverty_gap, calc_median, calc_gini)

    def average(draw_keys):
        values, _ = average_indicators(draw_keys, census, fns, "log", _SIM_BYTES_BUDGET)
        return np.array([np.asarray(v)[0] for v in values])

    per_draw = np.array([average(keys[d : d + 1]) for d in range(keys.shape[0])])
    np.testing.assert_allclose(average(keys), per_draw.mean(axis=0), rtol=1e-12, atol=0)
    # The draws differ: a repeated or a lost draw would move the average.
    assert np.ptp(per_draw[:, 0]) > 1e-3


def test_a_units_normal_is_the_same_asked_alone_or_with_its_area():
    # The bootstrap draws its sample's units one by one from the census stream.
    key = jnp.array([77, 5], jnp.uint32)
    areas = np.array([4, 0, 123])
    _, e = native.unit_normals(key, jnp.asarray(areas, jnp.int32), 200)
    pick_area = np.array([0, 0, 1, 2, 2, 2, 1])
    pick_unit = np.array([0, 63, 64, 199, 5, 130, 67])
    alone = native.unit_normals_at(key, jnp.asarray(areas[pick_area], jnp.int32), jnp.asarray(pick_unit))
    np.testing.assert_array_equal(np.asarray(alone), np.asarray(e)[pick_area, pick_unit])
