"""The Monte Carlo EBP kernels of the extension: exact answers, the distribution of
the draws, invariance to buckets, batches and threads, custom indicators."""

import json

import numpy as np
import oracles
import pytest
from scipy import stats

import jax
import jax.numpy as jnp

from orvo_sae.kernels.mse import bootstrap_unit as bu
from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_ebp
from orvo_sae.kernels.optimization.lmm import VarianceComponents
from orvo_sae.kernels.simulations import ebp_monte_carlo as mc
from orvo_sae.kernels.simulations import native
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
from orvo_sae.kernels.transformations.boxcox import Transformation

ALL_SEVEN = (calc_mean, calc_median, calc_headcount, calc_poverty_gap, calc_poverty_severity, calc_gini, calc_qsr)
LINE = 10.0


# ---------------------------------------------------------------------------
# Dense reference indicators, one area's real values at a time


def _dense(y, line):
    if y.size == 0:
        return np.zeros(7)
    gap = np.maximum(1.0 - y / line, 0.0)
    return np.array([
        y.mean(), np.median(y), np.mean(y < line), gap.mean(), np.mean(gap**2), oracles.gini(y), oracles.qsr(y),
    ])


# ---------------------------------------------------------------------------
# Known answers: with sigma_e = 0 and gamma = 1 every draw is the population itself


KNOWN = [
    ("mean", [2.0, 4.0, 9.0], 0, 5.0),
    ("median even", [4.0, 1.0, 3.0, 2.0], 1, 2.5),
    ("median odd", [5.0, 1.0, 3.0], 1, 3.0),
    ("headcount, one unit on the line", [10.0, 5.0, 12.0], 2, 1 / 3),
    ("gap below -line", [-10.0], 3, 2.0),
    ("severity below -line", [-10.0], 4, 4.0),
    ("gini two units", [1.0, 3.0], 5, 0.25),
    ("gini negative sum", [-1.0, -2.0, 1.0], 5, 0.0),
    ("qsr 1..10", list(range(1, 11)), 6, 19 / 3),
    ("qsr 1..7", list(range(1, 8)), 6, 47 / 9),
    ("qsr 1..5", list(range(1, 6)), 6, 5.0),
    ("qsr four units", [1.0, 2.0, 3.0, 4.0], 6, 0.0),
    ("empty area", [], 0, 0.0),
]


def _fixed_population(rows, width, scattered_seed=None):
    """Design rows (1, value) with beta (0, 1): y = value exactly. With a seed, the
    real cells are scattered over the row and the rest hold junk covariates."""
    rng = np.random.default_rng(scattered_seed or 0)
    X = np.zeros((len(rows), width, 2))
    mask = np.zeros((len(rows), width))
    for a, values in enumerate(rows):
        cells = np.sort(rng.choice(width, len(values), replace=False)) if scattered_seed else np.arange(len(values))
        X[a, :, 1] = rng.uniform(-50, 50, size=width) if scattered_seed else 0.0
        X[a, cells, 0] = 1.0
        X[a, cells, 1] = values
        mask[a, cells] = 1.0
    return jnp.asarray(X), jnp.asarray(mask)


def _simulate(key, n_mc, X, mask, u, gamma, fns, *, beta=(0.0, 1.0), sigma_u=0.4, sigma_e=0.0, lmbda=0.0,
              shift=0.0, line=LINE, transformation="none", **kw):
    n = X.shape[0]
    return simulate_ebp_padded(
        key, n_mc, X, mask, jnp.asarray(beta), jnp.asarray(u, float) * jnp.ones(n), jnp.asarray(gamma, float) * jnp.ones(n),
        sigma_u, sigma_e, lmbda, shift, line, indicator_fns=fns, transformation=transformation, **kw,
    )


@pytest.mark.parametrize("scattered", [None, 5], ids=["leading cells", "scattered cells"])
def test_indicators_of_a_fixed_population_are_exact(scattered):
    rows = [values for _, values, _, _ in KNOWN]
    X, mask = _fixed_population(rows, 16, scattered)
    out = np.asarray(_simulate(jax.random.PRNGKey(0), 3, X, mask, 0.0, 1.0, ALL_SEVEN))
    for a, (name, values, k, expected) in enumerate(KNOWN):
        assert out[k, a] == pytest.approx(expected, rel=1e-6, abs=1e-7), name
        np.testing.assert_allclose(out[:, a], _dense(np.asarray(values, np.float32).astype(float), LINE),
                                   rtol=1e-6, atol=1e-7, err_msg=name)


def test_quintile_share_ratio_matches_dense_fifths_on_random_areas():
    rng = np.random.default_rng(3)
    rows = [rng.lognormal(1.0, 0.8, size=n) for n in (5, 6, 7, 8, 9, 11, 13, 37, 300, 1001)]
    X, mask = _fixed_population(rows, 1001)
    (qsr,) = _simulate(jax.random.PRNGKey(0), 1, X, mask, 0.0, 1.0, (calc_qsr,))
    expected = [oracles.qsr(np.asarray(r, np.float32).astype(float)) for r in rows]
    np.testing.assert_allclose(np.asarray(qsr), expected, rtol=1e-6)


# ---------------------------------------------------------------------------
# The draws: the generator and the simulated censuses in distribution


def test_unit_and_area_normals_are_standard_normal_and_uncorrelated():
    key = jnp.array([12345, 678], jnp.uint32)
    z, e = native.unit_normals(key, jnp.arange(512), 1000)
    e = np.asarray(e, float)
    for sample in (e.ravel(), np.asarray(z, float)):
        assert stats.kstest(sample, "norm").pvalue > 1e-3
    # Neighbouring units and neighbouring areas: correlations within noise.
    assert abs(np.corrcoef(e[:, :-1].ravel(), e[:, 1:].ravel())[0, 1]) < 5 / np.sqrt(e.size)
    assert abs(np.corrcoef(e[:-1].ravel(), e[1:].ravel())[0, 1]) < 5 / np.sqrt(e.size)


def _per_draw_values(key, n_draws, X, mask, u, gamma, **kw):
    """One value per draw and indicator: n_mc = 1 under vmap over draw keys."""
    keys = jax.random.split(key, n_draws)
    one = jax.vmap(lambda k: jnp.stack(_simulate(k, 1, X, mask, u, gamma, ALL_SEVEN, **kw)))
    return np.asarray(one(keys))  # (draws, indicators, areas)


def test_simulated_indicators_follow_the_model_in_distribution():
    """Box-Cox census y = (λ·y* + 1)^(1/λ) − shift with y* = x'β + u + e, against
    NumPy's own draws of the same model: means and quantiles of every indicator."""
    rng = np.random.default_rng(11)
    sizes = (40, 15, 6)
    rows = [rng.normal(size=n) for n in sizes]
    X, mask = _fixed_population(rows, 40)
    beta, u, gamma, sigma_u, sigma_e, lmbda, shift, line = (2.0, 0.5), np.array([0.3, -0.2, 0.0]), \
        np.array([0.6, 0.2, 0.0]), 0.4, 0.5, 0.3, 0.5, 4.0
    n_draws = 3000
    kw = dict(beta=beta, sigma_u=sigma_u, sigma_e=sigma_e, lmbda=lmbda, shift=shift, line=line,
              transformation="boxcox")
    ours = _per_draw_values(jax.random.PRNGKey(5), n_draws, X, mask, jnp.asarray(u), jnp.asarray(gamma), **kw)

    ref_rng = np.random.default_rng(99)
    ref = np.zeros_like(ours)
    for d in range(n_draws):
        for a, xs in enumerate(rows):
            u_a = u[a] + ref_rng.normal() * np.sqrt(sigma_u**2 * (1 - gamma[a]))
            y_star = beta[0] + beta[1] * xs + u_a + ref_rng.normal(size=xs.size) * sigma_e
            base = lmbda * y_star + 1.0
            with np.errstate(invalid="ignore"):
                y = np.where(base > 0, base ** (1 / lmbda), np.nan) - shift
            ref[d, :, a] = _dense(np.where(np.isfinite(y), y, 0.0), line)
    for k, fn in enumerate(ALL_SEVEN):
        for a in range(len(sizes)):
            mine, theirs = ours[:, k, a], ref[:, k, a]
            if np.ptp(theirs) == 0:  # a quintile share ratio of under 5 units
                np.testing.assert_array_equal(mine, theirs)
                continue
            se = np.sqrt((mine.var() + theirs.var()) / n_draws)
            assert abs(mine.mean() - theirs.mean()) < 4.5 * se, (fn.__name__, a)
            assert stats.ks_2samp(mine, theirs).pvalue > 1e-4, (fn.__name__, a)


def test_back_transform_without_a_real_value_counts_as_zero():
    # lambda = 0.5 and y* far below -1/lambda: no real power, every outcome 0.0.
    X, mask = _fixed_population([[-40.0, -50.0, -60.0]], 3)
    out = _simulate(jax.random.PRNGKey(1), 50, X, mask, 0.0, 0.5, ALL_SEVEN, sigma_e=0.3, lmbda=0.5,
                    transformation="boxcox")
    np.testing.assert_array_equal(np.asarray(out)[:, 0], [0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0])


# Box-Cox with lambda = -0.5: y = (1 - y*/2)^-2, and y* >= 2 lies beyond the domain,
# above every finite outcome.
BEYOND = [
    [0.0, 1.0, 1.5, 2.0, 3.0],  # 1, 4, 16, inf, inf
    [0.0, 1.0, 1.5],  # no infinite unit
    [2.5],  # the middle itself infinite
    [],
]


def _beyond_reference(values, lmbda):
    base = 1.0 + lmbda * np.asarray(values, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        y = np.where(base > 0, base ** (1 / lmbda), np.inf if lmbda < 0 else 0.0)
    return y


def _as_own(fn):
    """`fn` as a caller's own function: evaluated on the censuses themselves."""
    return lambda y, mask, N_i, threshold: fn(y, mask, N_i, threshold)


@pytest.mark.parametrize("scattered", [None, 5], ids=["leading cells", "scattered cells"])
def test_outcome_beyond_a_negative_lambda_domain_is_above_every_line(scattered):
    X, mask = _fixed_population(BEYOND, 16, scattered)
    # beta (-3, 1) and u = 3 keep y* at the value, and give the cells outside an
    # area's units y* = 3 (or junk): infinite outcomes of weight 0.
    fns = ALL_SEVEN + tuple(map(_as_own, ALL_SEVEN))
    out = np.asarray(_simulate(jax.random.PRNGKey(0), 2, X, mask, 3.0, 1.0, fns, beta=(-3.0, 1.0), lmbda=-0.5,
                               transformation="boxcox"))
    for a, values in enumerate(BEYOND):
        y = _beyond_reference(values, -0.5)
        with np.errstate(invalid="ignore"):  # inf - inf in the Gini
            expected = _dense(y, LINE)
        np.testing.assert_allclose(out[: len(ALL_SEVEN), a], expected, rtol=1e-6, err_msg=str(values))
        np.testing.assert_allclose(out[len(ALL_SEVEN) :, a], expected, rtol=1e-6, err_msg=str(values))


@pytest.mark.parametrize("scattered", [None, 5], ids=["leading cells", "scattered cells"])
def test_both_kernels_count_the_infinite_outcomes_of_all_draws(scattered):
    X, mask = _fixed_population(BEYOND, 16, scattered)
    # y* at the value in every draw, as above; outside an area's units infinite outcomes of weight 0.
    c = native.census(X, mask, jnp.array([-3.0, 1.0]), jnp.full(4, 3.0), jnp.zeros(4), jnp.arange(4), 0.0, -0.5,
                      0.0, LINE)
    keys = jax.random.key_data(jax.random.split(jax.random.PRNGKey(2), 3)).astype(jnp.uint32)
    per_draw = np.array([np.isinf(_beyond_reference(values, -0.5)).sum() for values in BEYOND])
    assert per_draw.tolist() == [2, 0, 1, 0]
    _, from_indicators = native.indicator_means(keys, c, [0, 6], "boxcox")
    censuses, from_populations = native.populations(keys, c, "boxcox")
    # Summed over the three draws, not averaged; and the censuses hold as many.
    np.testing.assert_array_equal(np.asarray(from_indicators), 3 * per_draw)
    np.testing.assert_array_equal(np.asarray(from_populations), 3 * per_draw)
    in_censuses = np.sum(np.isinf(np.asarray(censuses)) & (np.asarray(mask) > 0)[None], axis=(0, 2))
    np.testing.assert_array_equal(in_censuses, 3 * per_draw)
    # Under vmap each key gets its own count.
    one_draw = jax.vmap(lambda k: native.indicator_means(k[None], c, [0], "boxcox")[1])(keys)
    one_census = jax.vmap(lambda k: native.populations(k[None], c, "boxcox")[1])(keys)
    np.testing.assert_array_equal(np.asarray(one_draw), np.tile(per_draw, (3, 1)))
    np.testing.assert_array_equal(np.asarray(one_census), np.tile(per_draw, (3, 1)))


def _own_mean(y, mask, N_i, threshold):
    return calc_mean(y, mask, N_i, threshold)


# An area of 100 000 units and one of 7 weighted units (one of weight 0), 48 draws.
# The kernel cuts the large area's draws into work items of about 2**21 unit-draws:
# runs of 20, 20 and 8 draws in one call, of 20 and 1 in a call of 21 draws.
SPLIT_DRAWS, SPLIT_LARGE, SPLIT_WEIGHTS = 48, 100_000, (1.0, 2.0, 0.5, 1.0, 0.0, 3.0, 1.0)


@pytest.fixture(scope="module")
def split_case():
    """Box-Cox with lambda = -0.5 around y* = 2, the edge of its domain: about half the
    outcomes are +inf, a number that changes from draw to draw. Returns the key, rows
    and model of `simulate_census_indicators`, and the weight of each area's infinite
    outcomes over the 48 draws counted with NumPy in the censuses themselves, made by
    the population kernel in one call."""
    rng = np.random.default_rng(12)
    n_units = SPLIT_LARGE + len(SPLIT_WEIGHTS)
    x = rng.uniform(0.0, 4.0, size=(n_units, 1)).astype(np.float32)
    weight = np.concatenate([np.ones(SPLIT_LARGE), SPLIT_WEIGHTS])
    rows = native.census_rows(x, np.array([0, SPLIT_LARGE]), np.array([SPLIT_LARGE, len(SPLIT_WEIGHTS)]),
                              np.arange(2), SPLIT_LARGE, weight=weight)
    # gamma = 0.75 and sigma_u = 0.5: an area effect of sd exactly 0.25 around u = 0.
    args = (jnp.array([0.0, 1.0]), jnp.zeros(2), jnp.full(2, 0.75), VarianceComponents(0.5, 0.5),
            Transformation("boxcox", -0.5, 0.0), LINE)
    key = jax.random.key_data(jax.random.PRNGKey(9))
    c = native.census_of(rows, args[0], args[1], jnp.full(2, 0.25), 0.5, -0.5, 0.0, LINE)
    censuses, _ = native.populations(jax.random.split(key, SPLIT_DRAWS), c, "boxcox")
    by_hand = np.sum(np.isinf(np.asarray(censuses)) * np.asarray(native.rows_mask(rows))[None], axis=(0, 2))
    return key, rows, args, by_hand


@pytest.mark.parametrize(
    "fns, batch",
    [
        pytest.param((calc_mean,), None, id="built-in indicators, three work items"),
        pytest.param((_own_mean,), None, id="own indicators, one batch of three work items"),
        pytest.param((_own_mean,), 9, id="own indicators, five batches and a remainder of 3"),
        pytest.param((_own_mean,), 21, id="own indicators, two batches of two work items and a remainder of 6"),
    ],
)
def test_infinite_outcomes_are_summed_over_work_items_and_batches(split_case, fns, batch):
    key, rows, args, by_hand = split_case
    n_areas, width = rows.start.shape[0], rows.width
    budget = mc.simulation_budget() if batch is None else batch * n_areas * width * 4
    assert mc._mc_batch_size(n_areas, width, SPLIT_DRAWS, budget) == (batch or SPLIT_DRAWS)
    _, infinite = mc.simulate_census_indicators(key, SPLIT_DRAWS, rows, *args, indicator_fns=fns,
                                                sim_bytes_budget=budget)
    # About half the large area's unit-draws, and some of the small area's.
    assert 0.4 < by_hand[0] / (SPLIT_DRAWS * SPLIT_LARGE) < 0.6 and by_hand[1] > 0
    np.testing.assert_array_equal(np.asarray(infinite), by_hand)


@pytest.mark.parametrize("lmbda, values", [(-0.5, BEYOND[0]), (0.5, [-4.0, -3.0, 0.0, 2.0])])
def test_populations_hold_inf_beyond_a_negative_lambda_domain_and_zero_below_a_positive_one(lmbda, values):
    X, mask = _fixed_population([values], 16, scattered_seed=5)
    real = np.asarray(mask[0]) > 0
    c = native.census(X, mask, jnp.array([-3.0, 1.0]), jnp.full(1, 3.0), jnp.zeros(1), jnp.arange(1), 0.0, lmbda,
                      0.0, LINE)
    (census,), _ = native.populations(jnp.array([[1, 2]], jnp.uint32), c, "boxcox")
    row = np.asarray(census[0], float)
    np.testing.assert_allclose(row[real], _beyond_reference(values, lmbda), rtol=1e-6)
    # Units of weight 0 stay finite: an indicator multiplies them by their weight.
    assert np.all(np.isfinite(row[~real]))


# ---------------------------------------------------------------------------
# Invariance: batches, vmap, threads


@pytest.fixture(scope="module")
def skewed():
    rng = np.random.default_rng(8)
    rows = [rng.normal(size=n) for n in (700, 3, 90, 41, 12, 0, 256)]
    X, mask = _fixed_population(rows, 700)
    return X, mask, jnp.asarray(rng.normal(0, 0.2, 7)), jnp.asarray(rng.uniform(0, 1, 7))


SKEWED_KW = dict(beta=(2.0, 0.3), sigma_e=0.6, lmbda=0.2, shift=1.0, line=3.0, transformation="boxcox")


def test_vmap_over_keys_gives_each_call_its_own_answer(skewed):
    X, mask, u, gamma = skewed
    keys = jax.random.split(jax.random.PRNGKey(4), 3)
    batched = jax.vmap(lambda k: jnp.stack(_simulate(k, 9, X, mask, u, gamma, ALL_SEVEN, **SKEWED_KW)))(keys)
    for k, key in enumerate(keys):
        single = jnp.stack(_simulate(key, 9, X, mask, u, gamma, ALL_SEVEN, **SKEWED_KW))
        np.testing.assert_array_equal(np.asarray(batched[k]), np.asarray(single))


def test_nested_vmap_over_populations_and_keys_gives_each_call_its_own_answer(skewed):
    X, mask, u, gamma = skewed
    # Three populations of the same shape: masks and designs differ per member.
    rng = np.random.default_rng(2)
    Xs = X[None] + jnp.asarray(rng.normal(0, 0.1, size=(3,) + X.shape))
    masks = jnp.stack([mask, mask.at[:, 1::3].set(0.0), mask.at[0].set(0.0)])
    keys = jax.random.split(jax.random.PRNGKey(6), 2)

    def one(key, X_b, mask_b):
        return jnp.stack(_simulate(key, 5, X_b, mask_b, u, gamma, ALL_SEVEN, **SKEWED_KW))

    nested = jax.vmap(jax.vmap(one, in_axes=(0, None, None)), in_axes=(None, 0, 0))(keys, Xs, masks)
    for b in range(3):
        for k in range(2):
            np.testing.assert_array_equal(np.asarray(nested[b, k]), np.asarray(one(keys[k], Xs[b], masks[b])))


def test_an_area_gets_the_same_numbers_in_any_bucket(skewed):
    X, mask, u, gamma = skewed
    whole = np.asarray(_simulate(jax.random.PRNGKey(2), 12, X, mask, u, gamma, ALL_SEVEN, **SKEWED_KW))
    combined = np.full_like(whole, np.nan)
    for idx in ([6, 2], [0], [3, 4, 5, 1]):
        width = max(int(mask[i].sum()) for i in idx) or 1
        out = _simulate(jax.random.PRNGKey(2), 12, X[jnp.array(idx), :width], mask[jnp.array(idx), :width],
                        u[jnp.array(idx)], gamma[jnp.array(idx)], ALL_SEVEN, area_idx=jnp.array(idx),
                        n_areas_total=7, **SKEWED_KW)
        combined[:, idx] = np.asarray(out)
    np.testing.assert_array_equal(combined, whole)


THREADS_SCRIPT = """
import json, os, sys
os.sched_setaffinity(0, {cores})
import numpy as np, jax, jax.numpy as jnp
from orvo_sae.kernels.simulations.ebp_monte_carlo import (
    calc_gini, calc_headcount, calc_mean, calc_median, calc_qsr, simulate_ebp_padded)
rng = np.random.default_rng(0)
sizes = [300_000] + [20_000] * 11
X = np.zeros((len(sizes), max(sizes), 2)); mask = np.zeros((len(sizes), max(sizes)))
for a, n in enumerate(sizes):
    X[a, :n, 0] = 1.0; X[a, :n, 1] = rng.normal(size=n); mask[a, :n] = 1.0
n = len(sizes)
out = simulate_ebp_padded(jax.random.PRNGKey(7), 24, jnp.asarray(X), jnp.asarray(mask), jnp.array([2.0, 0.3]),
    jnp.zeros(n), jnp.full(n, 0.5), 0.3, 0.6, 0.2, 0.0, 6.0,
    indicator_fns=(calc_mean, calc_headcount, calc_median, calc_gini, calc_qsr))
print(json.dumps([[float(v).hex() for v in np.asarray(r)] for r in out]))
"""


def test_one_key_gives_one_answer_on_any_number_of_cores(run_python):
    # The kernel runs one thread per core the process may use.
    answers = [
        json.loads(run_python(THREADS_SCRIPT.format(cores=cores), env={"JAX_ENABLE_X64": "1"}).stdout)
        for cores in ("{0}", "{0, 1, 2}", "os.sched_getaffinity(0)")
    ]
    assert answers[0] == answers[1] == answers[2]


# ---------------------------------------------------------------------------
# The bootstrap's populations


def test_bootstrap_sample_is_the_leading_units_of_its_population():
    X, mask = _fixed_population([[0.0] * 9, [0.0] * 5], 9)
    key = jnp.array([3, 4], jnp.uint32)
    c = native.census(X, mask, jnp.zeros(2), jnp.zeros(2), jnp.ones(2), jnp.array([7, 2]), 1.0, 0.0, 0.0, LINE)
    (census,), _ = native.populations(key[None], c, "none")
    z, e = native.unit_normals(key, jnp.array([2, 7]), 4)
    # y = (0 + (0 + z·1)) + e·1 in float32: exactly z + e.
    np.testing.assert_array_equal(np.asarray(census[1, :4]), np.asarray(z[0] + e[0]))
    np.testing.assert_array_equal(np.asarray(census[0, :4]), np.asarray(z[1] + e[1]))


@pytest.fixture(scope="module")
def boot_case():
    rng = np.random.default_rng(6)
    N = np.array([60, 45, 30, 22, 15, 12, 9, 8])
    blocks = [np.column_stack([np.ones(k), rng.normal(size=k)]) for k in N]

    def pad(bs, width):
        return tuple(map(jnp.asarray, oracles.pad(bs, width)))

    n_i = np.array([6, 5, 4, 4, 3, 3])
    X_smp, mask_smp = pad([blocks[a][:k] for a, k in enumerate(n_i)], n_i.max())
    X_pop, mask_pop = pad(blocks, N.max())
    buckets = tuple((jnp.asarray(idx),) + pad([blocks[a] for a in idx], N[idx].max())
                    for idx in (np.array([0, 1, 2]), np.array([3, 4, 5, 6, 7])))
    return dict(X_smp=X_smp, mask_smp=mask_smp, X_pop=X_pop, mask_pop=mask_pop, buckets=buckets,
                smp_idx=jnp.arange(len(n_i)))


def _boot(c, indicators, X_pop=None, mask_pop=None, buckets=None, n_reps=4, batch_size=None):
    out = mse_bootstrap_ebp(
        jax.random.PRNGKey(3), n_reps, 16, c["X_smp"], c["mask_smp"], X_pop, mask_pop, c["smp_idx"],
        jnp.array([1.0, 0.5]), 0.4, 0.8, 0.3, 0.2, 3.0, indicators, batch_size=batch_size, progress_bar=False,
        transformation="boxcox", pop_buckets=buckets,
    )
    return {k: np.asarray(v) for k, v in out.items()}


def test_bootstrap_needs_no_full_layout_when_buckets_cover_the_population(boot_case):
    c = boot_case
    names = ["Mean", "Median", "Quintile Share Ratio"]
    full = _boot(c, names, c["X_pop"], c["mask_pop"])
    bucketed = _boot(c, names, buckets=c["buckets"], batch_size=3)
    assert list(bucketed) == names
    for name in names:
        np.testing.assert_allclose(bucketed[name], full[name], rtol=1e-12)
        assert np.all(np.isfinite(full[name])) and np.all(full[name] > 0)


@pytest.mark.parametrize(
    "buckets, message",
    [(slice(1, None), "every population area exactly once"), (None, "needed when no pop_buckets are given")],
)
def test_bootstrap_without_full_layout_needs_buckets_of_every_area(boot_case, buckets, message):
    with pytest.raises(ValueError, match=message):
        _boot(boot_case, ["Mean"], buckets=None if buckets is None else boot_case["buckets"][buckets])


def test_bootstrap_scores_areas_left_out_of_the_buckets_against_their_truth(boot_case):
    c = boot_case
    full = _boot(c, ["Mean"], c["X_pop"], c["mask_pop"], buckets=c["buckets"])["Mean"]
    partial = _boot(c, ["Mean"], c["X_pop"], c["mask_pop"], buckets=c["buckets"][:1])["Mean"]
    np.testing.assert_array_equal(partial[:3], full[:3])
    # An area without estimate scores its true mean squared (outcomes near e^1.6 ≈ 5).
    assert np.all(partial[3:] > 5.0) and np.all(partial[3:] > 3 * full[3:])


def test_bootstrap_custom_indicator_sees_the_same_populations(boot_case):
    def own_mean(y, mask, N_i, threshold):
        return calc_mean(y, mask, N_i, threshold)

    out = _boot(boot_case, ["Mean", own_mean], buckets=boot_case["buckets"])
    assert list(out) == ["Mean", "own_mean"]
    np.testing.assert_allclose(out["own_mean"], out["Mean"], rtol=1e-5)


@pytest.mark.parametrize("n_reps, expected", [(130, 65), (50, 50), (7, 7)])
def test_bootstrap_batches_are_evened_out(n_reps, expected):
    assert bu._ebp_batch_size(n_reps, 20, 10, 3, 25, 3, 40) == expected


def test_bootstrap_batch_holds_its_temporaries_within_the_budget():
    """The compiled batch's own temporaries, as XLA reports them, are within what
    the batch size counted for them, and that is within the 64 MiB budget."""
    rng = np.random.default_rng(1)
    n_smp, max_n, p, n_pop, width, n_mc = 400, 120, 6, 500, 40, 30
    fns = (calc_mean, calc_median, calc_gini, calc_qsr)
    sample = bu.sample_rows(rng.normal(size=(n_smp, max_n, p)), np.ones((n_smp, max_n)), np.arange(n_smp))
    bucket = (bu.PopulationBucket(jnp.arange(n_pop), jnp.asarray(rng.normal(size=(n_pop, width, p))), jnp.ones((n_pop, width))),)
    batch = bu._ebp_batch_size(1000, n_smp, max_n, p, n_pop, len(fns), n_mc)
    per_rep = bu._ebp_bytes_per_replicate(n_smp, max_n, p, n_pop, len(fns), n_mc)
    assert 1 < batch < bu._BOOTSTRAP_BATCH_CAP and batch * per_rep <= bu._BOOTSTRAP_BYTES_BUDGET
    compiled = bu._run_bootstrap_ebp_batch.lower(
        jnp.zeros((batch, 3, 2), jnp.uint32), sample, bu._row_design_stats(sample, n_smp), jnp.ones(p), bu.VarianceComponents(0.5, 0.3),
        bu.Transformation("boxcox", 0.2, 0.0), 3.0, bucket, bucket,
        n_mc=n_mc, indicator_fns=fns, n_pop=n_pop, sim_bytes_budget=bu.ebp_monte_carlo._SIM_BYTES_BUDGET,
    ).compile()
    assert compiled.memory_analysis().temp_size_in_bytes <= batch * per_rep
