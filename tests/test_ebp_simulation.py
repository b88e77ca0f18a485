import numpy as np
import pytest
from scipy.stats import norm

import jax
import jax.numpy as jnp

from orvo_sae.kernels.simulations import ebp_monte_carlo as mc
from orvo_sae.kernels.simulations.ebp_monte_carlo import (
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    simulate_ebp_padded,
)

ALL_SEVEN = (
    calc_mean,
    calc_median,
    calc_headcount,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_gini,
    calc_qsr,
)
BETA = np.array([1.0, 0.5])
SIGMA_U, SIGMA_E = 0.4, 0.6


def _layout(x_rows, width=None):
    """Padded design (intercept first) and mask of areas given their covariate values."""
    width = width or max(len(r) for r in x_rows)
    X = np.zeros((len(x_rows), width, 2))
    mask = np.zeros((len(x_rows), width))
    for a, xs in enumerate(x_rows):
        X[a, : len(xs), 0] = 1.0
        X[a, : len(xs), 1] = xs
        mask[a, : len(xs)] = 1.0
    return X, mask


@pytest.fixture(scope="module")
def population():
    rng = np.random.default_rng(42)
    sizes = [12, 3, 7, 1, 9, 5, 10]
    x_rows = [rng.normal(size=n) for n in sizes]
    u_eblup = np.array([0.3, -0.2, 0.0, 0.5, 0.1, -0.4, 0.0])
    gamma = np.array([0.8, 0.5, 0.0, 1.0, 0.9, 0.3, 0.0])
    return x_rows, u_eblup, gamma


def _simulate(key, n_mc, x_rows, u_eblup, gamma, fns, *, transformation="boxcox",
              lmbda=0.3, shift=0.5, line=4.0, width=None, **kw):
    X, mask = _layout(x_rows, width)
    return simulate_ebp_padded(
        key, n_mc, jnp.asarray(X), jnp.asarray(mask), jnp.asarray(BETA),
        jnp.asarray(u_eblup), jnp.asarray(gamma), SIGMA_U, SIGMA_E, lmbda, shift, line,
        indicator_fns=fns, transformation=transformation, **kw,
    )


@pytest.fixture(scope="module")
def all_at_once(population):
    x_rows, u_eblup, gamma = population
    return _simulate(jax.random.PRNGKey(7), 40, x_rows, u_eblup, gamma, ALL_SEVEN)


def test_buckets_of_other_widths_reproduce_the_single_call(population, all_at_once):
    x_rows, u_eblup, gamma = population
    # Widths 1, 5 and 12, rows out of global order.
    buckets = [[3], [5, 1], [6, 0, 2, 4]]
    n_total = len(x_rows)
    combined = np.full((len(ALL_SEVEN), n_total), np.nan)
    for idx in buckets:
        out = _simulate(
            jax.random.PRNGKey(7), 40, [x_rows[i] for i in idx], u_eblup[idx], gamma[idx],
            ALL_SEVEN, area_idx=jnp.asarray(idx), n_areas_total=n_total,
        )
        combined[:, idx] = np.asarray(out)
    np.testing.assert_allclose(combined, np.asarray(all_at_once), rtol=1e-6, atol=1e-7)


def test_results_are_float64_tuple_in_indicator_order(all_at_once):
    assert len(all_at_once) == len(ALL_SEVEN)
    assert all(r.dtype == jnp.float64 and r.shape == (7,) for r in all_at_once)
    # Area 3 has one unit: its median is its mean and its Gini is 0.
    assert float(all_at_once[1][3]) == pytest.approx(float(all_at_once[0][3]), rel=1e-6)
    assert all_at_once[5][3] == 0.0


def _own(fn):
    """A caller's copy of a built-in indicator: it takes the road of custom functions."""

    def own(y, mask, N_i, threshold):
        return fn(y, mask, N_i, threshold)

    own.__name__ = f"own_{fn.__name__}"
    return own


@pytest.mark.parametrize("budget_draws", [None, 7], ids=["one pass", "batches of 7"])
def test_custom_indicators_see_exactly_the_draws_of_the_built_in_ones(population, monkeypatch, budget_draws):
    x_rows, u_eblup, gamma = population
    X, _ = _layout(x_rows)
    fns = (calc_mean, calc_median, calc_headcount, calc_gini)
    own_fns = tuple(_own(fn) for fn in fns)
    built_in = _simulate(jax.random.PRNGKey(3), 40, x_rows, u_eblup, gamma, fns)
    if budget_draws:
        n_areas, width = X.shape[:2]
        monkeypatch.setattr(mc, "_SIM_BYTES_BUDGET", n_areas * width * 4 * budget_draws)
        assert mc._mc_batch_size(n_areas, width, 40) == budget_draws  # 5 batches and a remainder of 5
    # The budget is read at each call: no compiled variant of an earlier budget is reused.
    own = _simulate(jax.random.PRNGKey(3), 40, x_rows, u_eblup, gamma, own_fns)
    # A missing or extra draw would move the averages by about 1/40 of a draw's spread.
    np.testing.assert_allclose(np.asarray(own), np.asarray(built_in), rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize(
    "n_areas, max_N, n_mc, batch",
    [(61, 300, 200, 200), (100, 5000, 200, 33), (1000, 100000, 200, 1), (0, 0, 5, 5)],
)
def test_batch_size_keeps_census_cells_within_budget(n_areas, max_N, n_mc, batch):
    assert mc._mc_batch_size(n_areas, max_N, n_mc) == batch


def test_same_key_reproduces_and_other_draw_count_changes(population, all_at_once):
    x_rows, u_eblup, gamma = population
    again = _simulate(jax.random.PRNGKey(7), 40, x_rows, u_eblup, gamma, ALL_SEVEN)
    np.testing.assert_array_equal(np.asarray(again), np.asarray(all_at_once))
    (more_draws,) = _simulate(jax.random.PRNGKey(7), 41, x_rows, u_eblup, gamma, (calc_mean,))
    (typed_key,) = _simulate(jax.random.key(7), 41, x_rows, u_eblup, gamma, (calc_mean,))
    np.testing.assert_array_equal(typed_key, more_draws)
    assert not np.allclose(more_draws, all_at_once[0])


def test_unknown_transformation_raises(population):
    x_rows, u_eblup, gamma = population
    with pytest.raises(ValueError) as excinfo:
        _simulate(jax.random.PRNGKey(0), 4, x_rows, u_eblup, gamma, (calc_mean,), transformation="sqrt")
    assert excinfo.value.args[0] == "unknown transformation 'sqrt'; expected one of ('boxcox', 'log', 'none')"


def test_no_draws_is_rejected_rather_than_averaged_to_nan(population):
    x_rows, u_eblup, gamma = population
    with pytest.raises(ValueError) as excinfo:
        _simulate(jax.random.PRNGKey(0), 0, x_rows, u_eblup, gamma, (calc_mean,))
    assert excinfo.value.args[0] == "n_mc must be at least 1, got 0"


# Convergence to closed forms: with "none" the area mean is the EBLUP and the
# headcount a normal probability; with "log" the mean is a lognormal mean.
N_MC_LONG = 20000


@pytest.fixture(scope="module")
def small_population():
    rng = np.random.default_rng(1)
    x_rows = [rng.normal(size=n) for n in (6, 3, 5, 8)]
    u_eblup = np.array([0.0, 0.3, -0.2, 0.5])
    gamma = np.array([0.0, 0.5, 0.9, 1.0])
    mu = [BETA[0] + BETA[1] * xs + u for xs, u in zip(x_rows, u_eblup)]
    var_cond = SIGMA_U**2 * (1.0 - gamma)
    return x_rows, u_eblup, gamma, mu, var_cond


def test_untransformed_mean_is_eblup_and_headcount_is_normal_cdf(small_population):
    x_rows, u_eblup, gamma, mu, var_cond = small_population
    shift, line = 0.25, 1.2
    mean, headcount = _simulate(
        jax.random.PRNGKey(11), N_MC_LONG, x_rows, u_eblup, gamma, (calc_mean, calc_headcount),
        transformation="none", shift=shift, line=line,
    )
    sizes = np.array([len(m) for m in mu])
    eblup = np.array([m.mean() for m in mu]) - shift
    se_mean = np.sqrt((var_cond + SIGMA_E**2 / sizes) / N_MC_LONG)
    assert np.all(np.abs(np.asarray(mean) - eblup) < 4 * se_mean)

    sd_unit = np.sqrt(var_cond + SIGMA_E**2)
    p_poor = np.array([norm.cdf((line + shift - m) / s).mean() for m, s in zip(mu, sd_unit)])
    assert np.all(np.abs(np.asarray(headcount) - p_poor) < 4 * 0.5 / np.sqrt(N_MC_LONG))


def test_log_mean_is_lognormal_mean(small_population):
    x_rows, u_eblup, gamma, mu, var_cond = small_population
    (mean,) = _simulate(
        jax.random.PRNGKey(12), N_MC_LONG, x_rows, u_eblup, gamma, (calc_mean,),
        transformation="log", shift=0.0,
    )
    s2 = var_cond + SIGMA_E**2
    expected = np.array([np.exp(m + v / 2).mean() for m, v in zip(mu, s2)])
    # The variance of an average of correlated units is at most the largest unit variance.
    unit_var = np.array([((np.exp(v) - 1) * np.exp(2 * m + v)).max() for m, v in zip(mu, s2)])
    assert np.all(np.abs(np.asarray(mean) - expected) < 4 * np.sqrt(unit_var / N_MC_LONG))


def test_overflowing_back_transform_stays_above_every_line(small_population):
    x_rows, u_eblup, gamma, _, _ = small_population
    # exp(200) overflows float32: every simulated outcome is +inf, richer than any line.
    mean, headcount = _simulate(
        jax.random.PRNGKey(0), N_MC_LONG, x_rows, u_eblup + 200.0, np.ones(4), (calc_mean, calc_headcount),
        transformation="log", shift=0.0,
    )
    np.testing.assert_array_equal(np.asarray(mean), np.inf)
    np.testing.assert_array_equal(np.asarray(headcount), 0.0)


@pytest.mark.parametrize(
    "sigma_u, ordinary",
    [(0.4, True), (93.49, True), (3e-12, True), (1.5e19, True), (9.3e21, False), (3e38, False)],
)
def test_area_effect_spread_rounds_as_float32_and_never_overflows(sigma_u, ordinary):
    gamma = np.array([0.0, 0.25, 0.5, 0.9, 0.999, 1.0])
    spread = np.asarray(mc.conditional_sd(np.float64(sigma_u), gamma))
    assert spread.dtype == np.float32
    s32, g32 = np.float32(sigma_u), gamma.astype(np.float32)
    if ordinary:
        # Where the float32 square holds σᵤ², the very bits of the square root of it.
        np.testing.assert_array_equal(spread, np.sqrt(s32 * s32 * (np.float32(1.0) - g32)))
    else:
        # Where it would overflow, the spread of the float32 inputs to float32 precision.
        exact = np.float64(s32) * np.sqrt(1.0 - g32.astype(np.float64))
        np.testing.assert_allclose(spread, exact, rtol=2e-7)
