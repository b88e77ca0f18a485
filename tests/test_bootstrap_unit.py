"""The unit-level bootstraps: batch sizing and the batch loop, the BHF bootstrap's MSE
against analytical and exact MSEs, indicator resolution and the EBP bootstrap."""

import logging

import numpy as np
import pytest

import jax
import jax.numpy as jnp
from oracles import pad, unit_design

from orvo_sae.core.enumerations import Indicator
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from orvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    _bootstrap_batch_size,
    mean_over_replicates,
    resolve_indicators,
    mse_bootstrap_bhf,
    mse_bootstrap_ebp,
)
from orvo_sae.kernels.mse import bootstrap_unit as bu
from orvo_sae.kernels.simulations import native
from orvo_sae.kernels.simulations.ebp_monte_carlo import calc_gini, calc_headcount, calc_mean, calc_poverty_gap

LOGGER = "orvo_sae.kernels.mse.bootstrap_unit"


# ---------------------------------------------------------------------------
# Batch sizing and the batch loop
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_areas, max_n, n_reps, n_mc, expected",
    [
        (50, 20, 1000, 1, 100),  # the cap
        (500, 2000, 1000, 1, 8),  # 8,000,000 bytes a replicate
        (100, 2000, 100, 200, 1),  # EBP layout: one replicate a batch
        (50, 200, 10, 200, 4),
        (50, 20, 30, 1, 30),  # fewer replicates than cap and budget
        (10_000, 10_000, 50, 1, 1),  # one replicate alone exceeds the budget
    ],
)
def test_batch_size_from_budget_and_cap(n_areas, max_n, n_reps, n_mc, expected):
    assert _bootstrap_batch_size(n_areas, max_n, n_reps, n_mc) == expected


def test_padding_replicates_are_dropped_even_when_not_finite():
    seen = []

    def batch_fn(batch_keys):
        seen.append(batch_keys.shape[0])
        real = jnp.any(batch_keys != 0, axis=(1, 2))
        # Zero keys give NaN: a masking product would turn the whole sum into NaN.
        return jnp.where(real[:, None], 2.0, jnp.nan) * jnp.ones((batch_keys.shape[0], 4))

    mse = mean_over_replicates(batch_fn, jax.random.PRNGKey(0), 3, 2, (4,), progress_bar=False)
    assert seen == [2, 2]
    np.testing.assert_array_equal(np.asarray(mse), np.full(4, 2.0))


# ---------------------------------------------------------------------------
# BHF bootstrap
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bhf_case():
    """20 sampled areas, 2 population areas without sample, known model parameters."""
    rng = np.random.default_rng(5)
    n_pop, m = 22, 20
    n_i = rng.integers(3, 12, size=m)
    X_blocks = [np.column_stack([np.ones(k), rng.normal(1.0, 1.0, size=k)]) for k in n_i]
    X_smp, mask = pad(X_blocks, n_i.max())
    X_pop_means = np.column_stack([np.ones(n_pop), rng.normal(1.0, 0.5, size=n_pop)])
    smp_idx = np.arange(m)
    return dict(X_blocks=X_blocks, n_i=n_i, X_smp=X_smp, mask=mask, X_pop_means=X_pop_means,
                smp_idx=smp_idx, beta=np.array([2.0, 1.0]), sigma_u=0.6, sigma_e=1.2)


def _bhf(c, n_reps, seed, N_i=None, batch_size=None):
    N_i = np.ones(len(c["X_pop_means"])) if N_i is None else N_i
    return np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(seed), n_reps, jnp.array(c["X_smp"]), jnp.array(c["mask"]),
        jnp.array(c["X_pop_means"]), jnp.array(N_i), jnp.array(c["smp_idx"]), jnp.array(c["beta"]),
        c["sigma_u"], c["sigma_e"], batch_size=batch_size, progress_bar=False,
    ))


def _reml_information_inverse(c):
    """Inverse expected REML information of (sigma_e^2, sigma_u^2): 0.5 tr(P V_a P V_b)."""
    X = np.vstack(c["X_blocks"])
    area = np.repeat(np.arange(len(c["n_i"])), c["n_i"])
    Z = (area[:, None] == np.arange(len(c["n_i"]))).astype(float)
    V = c["sigma_u"] ** 2 * Z @ Z.T + c["sigma_e"] ** 2 * np.eye(len(X))
    Vi = np.linalg.inv(V)
    P = Vi - Vi @ X @ np.linalg.solve(X.T @ Vi @ X, X.T @ Vi)
    derivs = (np.eye(len(X)), Z @ Z.T)
    info = np.array([[0.5 * np.trace(P @ a @ P @ b) for b in derivs] for a in derivs])
    return np.linalg.inv(info), np.linalg.inv(X.T @ Vi @ X)


def test_bhf_bootstrap_matches_analytical_mse_for_infinite_population(bhf_case):
    c = bhf_case
    var_cov, beta_cov = _reml_information_inverse(c)
    X_smp_means = np.zeros_like(c["X_pop_means"])
    X_smp_means[: len(c["n_i"])] = [b.mean(axis=0) for b in c["X_blocks"]]
    n_i_pop = np.zeros(len(c["X_pop_means"]))
    n_i_pop[: len(c["n_i"])] = c["n_i"]
    analytical = np.asarray(analytical_mse_bhf(
        c["sigma_u"] ** 2, c["sigma_e"] ** 2, jnp.array(beta_cov), jnp.array(c["X_pop_means"]),
        jnp.array(n_i_pop), var_cov_params=jnp.array(var_cov), X_smp_means=jnp.array(X_smp_means),
    ))
    boot = _bhf(c, 800, seed=11)
    # With 800 replicates one area's MSE carries about 5% Monte Carlo error.
    assert boot.mean() == pytest.approx(analytical.mean(), rel=0.06)
    np.testing.assert_allclose(boot, analytical, rtol=0.2)


@pytest.mark.parametrize(
    "N_i, message",
    [
        (np.ones(22), "BHF Bootstrap: Using Infinite Population Assumption."),
        (np.full(22, 40.0), "BHF Bootstrap: Using Finite Population Correction."),
    ],
)
def test_bhf_population_assumption_is_logged(bhf_case, caplog, N_i, message):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        _bhf(bhf_case, 100, seed=1, N_i=N_i)
    assert [r.getMessage() for r in caplog.records] == [message, "Pre-computing constant design statistics (BHF)..."]


def test_bhf_results_do_not_depend_on_batch_size(bhf_case):
    np.testing.assert_allclose(_bhf(bhf_case, 130, seed=3, batch_size=100), _bhf(bhf_case, 130, seed=3, batch_size=65),
                               rtol=1e-9)


# ---------------------------------------------------------------------------
# BHF bootstrap: finite population
# ---------------------------------------------------------------------------
# The BHF bootstrap's finite-population truth against the exact MSE of the EBLUP of
# an area's finite-population mean, written densely from the model: at a sampling
# fraction of one half the sampled units are half the mean being predicted.

FP_BETA = np.array([3.0, 1.0])
FP_SIGMA_U, FP_SIGMA_E = 1.0, 1.0
FP_N_REPS = 2000


@pytest.fixture(scope="module")
def half_sampled():
    n = np.random.default_rng(8).integers(6, 13, size=40)
    # Every sampled area holds twice its sample; two areas have no sample.
    return unit_design(N=np.append(2 * n, [20, 20]), n=n, seed=9)


def _exact_mse(d, finite):
    """MSE of xbar_i'beta_hat + gamma_i (ybar_i - xbar_si'beta_hat) at the true sigmas, beta_hat
    the GLS estimator, against xbar_i'beta + u_i (+ the mean unit error of the whole area when
    `finite`). Both are linear in w = (u, sample errors, mean errors of the non-sampled units)."""
    n_pop, m = len(d.N), len(d.n)
    X, area = d.X_units, d.area_units
    Z = (area[:, None] == np.arange(n_pop)).astype(float)
    V = FP_SIGMA_U**2 * Z @ Z.T + FP_SIGMA_E**2 * np.eye(len(X))
    Vi_X = np.linalg.solve(V, X)
    A = np.linalg.solve(X.T @ Vi_X, Vi_X.T)  # beta_hat - beta = A (Z u + e)
    n_pop_i = np.append(d.n, np.zeros(n_pop - m))
    n_safe = np.maximum(n_pop_i, 1)
    gamma = np.where(n_pop_i > 0, FP_SIGMA_U**2 / (FP_SIGMA_U**2 + FP_SIGMA_E**2 / n_safe), 0.0)
    f = n_pop_i / d.N if finite else np.zeros(n_pop)
    x_bar_s = Z.T @ X / n_safe[:, None]
    ebar_s = Z.T / n_safe[:, None]  # mean sample error of each area, from e

    # Columns of w: u (n_pop), e (n units), mean errors of the non-sampled units (n_pop).
    coef_beta = (d.X_pop_means - gamma[:, None] * x_bar_s) @ A
    L_u = coef_beta @ Z + np.diag(gamma - 1.0)
    L_e = coef_beta + (gamma - f)[:, None] * ebar_s
    L_rest = -np.diag(1.0 - f) if finite else np.zeros((n_pop, n_pop))
    var_rest = FP_SIGMA_E**2 / np.maximum(d.N - n_pop_i, 1)
    return (L_u**2).sum(1) * FP_SIGMA_U**2 + (L_e**2).sum(1) * FP_SIGMA_E**2 + (L_rest**2) @ var_rest


@pytest.mark.parametrize("finite", [True, False], ids=["finite", "infinite"])
def test_bhf_bootstrap_at_sampling_fraction_one_half_matches_exact_mse(half_sampled, finite):
    d = half_sampled
    # Sizes of at most 1 tell the bootstrap that no counts are known: the model mean is the truth.
    N_i = d.N if finite else np.ones_like(d.N)
    boot = np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(17), FP_N_REPS, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop_means),
        jnp.array(N_i), jnp.array(d.smp_idx), jnp.array(FP_BETA), FP_SIGMA_U, FP_SIGMA_E, progress_bar=False,
    ))
    exact, other = _exact_mse(d, finite), _exact_mse(d, not finite)
    # The correction matters: the other truth's MSE is far off for the sampled areas.
    m = len(d.n)
    assert abs(other[:m].mean() / exact[:m].mean() - 1) > 0.3
    # Each area's MSE is a mean of FP_N_REPS squared normal errors, relative standard error
    # sqrt(2 / FP_N_REPS) = 0.032 (a bound of five for 42 areas); the refitted sigmas add under 1 %.
    np.testing.assert_allclose(boot, exact, rtol=5 * np.sqrt(2 / FP_N_REPS))
    assert boot.mean() == pytest.approx(exact.mean(), rel=0.02)


# ---------------------------------------------------------------------------
# Indicator resolution
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "item", [Indicator.POVERTY_GAP, "Poverty Gap", "poverty gap", "fgt1"]
)
def test_aliases_resolve_to_one_registry_entry(item):
    assert resolve_indicators([item]) == ([calc_poverty_gap], ["Poverty Gap"])


def test_registry_is_keyed_by_canonical_texts():
    assert list(INDICATOR_REGISTRY) == [str(m) for m in Indicator]
    assert INDICATOR_REGISTRY[Indicator.GINI] is calc_gini
    assert "gini" not in INDICATOR_REGISTRY and "mean" not in INDICATOR_REGISTRY


def test_unknown_names_are_skipped_with_warning(caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        fns, names = resolve_indicators(["nonsense", "Gini"])
    assert names == ["Gini Coefficient"]
    assert [r.getMessage() for r in caplog.records] == ["Skipping unknown indicator: nonsense"]


def test_callables_are_named_by_name_or_position():
    class Nameless:
        def __call__(self, y, mask, N_i, threshold):
            return y.sum(axis=1)

    def top(y, mask, N_i, threshold):
        return y.max(axis=1)

    nameless = Nameless()
    _, names = resolve_indicators(["mean", "bogus", "fgt0", nameless, top, "mean"])
    assert names == ["Mean", "Poverty Headcount", "custom_2", "top", "Mean"]


def test_two_different_functions_with_one_name_are_rejected():
    with pytest.raises(ValueError, match="'<lambda>'"):
        resolve_indicators([lambda y, m, n, t: y.sum(1), lambda y, m, n, t: y.max(1)])


def test_no_resolvable_indicator_returns_empty_mapping_without_work(ebp_case, caplog):
    # A single text is iterated character by character; no character names an indicator.
    with caplog.at_level(logging.INFO, logger=LOGGER):
        out = _ebp(ebp_case, 2, 5, "Mean", seed=0)
    assert out == {}
    assert [r.getMessage() for r in caplog.records] == [f"Skipping unknown indicator: {ch}" for ch in "Mean"]


# ---------------------------------------------------------------------------
# EBP bootstrap
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ebp_case():
    """Ten population areas of skewed sizes; the first seven sampled with their leading units."""
    rng = np.random.default_rng(6)
    N = np.array([60, 45, 30, 22, 15, 12, 9, 8, 6, 5])
    pop_blocks = [np.column_stack([np.ones(k), rng.normal(size=k)]) for k in N]
    X_pop, mask_pop = pad(pop_blocks, N.max())
    n_i = np.array([6, 5, 4, 4, 3, 3, 2])
    X_smp, mask_smp = pad([pop_blocks[a][:k] for a, k in enumerate(n_i)], n_i.max())
    order = np.argsort(-N, kind="stable")
    buckets = []
    for idx in (order[:3], order[3:]):
        bX, bM = pad([pop_blocks[a] for a in idx], N[idx].max())
        buckets.append((jnp.array(idx), jnp.array(bX), jnp.array(bM)))
    return dict(N=N, n_i=n_i, pop_blocks=pop_blocks, X_pop=X_pop, mask_pop=mask_pop, X_smp=X_smp,
                mask_smp=mask_smp, smp_idx=np.arange(len(n_i)), buckets=tuple(buckets),
                beta=np.array([1.0, 0.5]), sigma_u=0.4, sigma_e=0.8)


def _ebp(c, n_reps, n_mc, indicators, seed, transformation="log", pop_buckets=None, batch_size=None):
    out = mse_bootstrap_ebp(
        jax.random.PRNGKey(seed), n_reps, n_mc, jnp.array(c["X_smp"]), jnp.array(c["mask_smp"]),
        jnp.array(c["X_pop"]), jnp.array(c["mask_pop"]), jnp.array(c["smp_idx"]), jnp.array(c["beta"]),
        c["sigma_u"], c["sigma_e"], 0.0, 0.0, 2.0, indicators, batch_size=batch_size, progress_bar=False,
        transformation=transformation, pop_buckets=pop_buckets,
    )
    return {k: np.asarray(v) for k, v in out.items()}


EBP_INDICATORS = ["mean", "fgt0", "gini"]


def test_ebp_mse_is_the_same_with_and_without_population_buckets(ebp_case):
    whole = _ebp(ebp_case, 3, 20, EBP_INDICATORS, seed=2)
    bucketed = _ebp(ebp_case, 3, 20, EBP_INDICATORS, seed=2, pop_buckets=ebp_case["buckets"])
    assert list(whole) == ["Mean", "Poverty Headcount", "Gini Coefficient"]
    for name in whole:
        np.testing.assert_allclose(bucketed[name], whole[name], rtol=2e-4, atol=1e-6)


def test_ebp_partial_last_batch_counts_only_real_replicates(ebp_case):
    whole = _ebp(ebp_case, 3, 20, EBP_INDICATORS, seed=2)
    # Batches of two: the zero-key fourth replicate must not count.
    padded = _ebp(ebp_case, 3, 20, EBP_INDICATORS, seed=2, batch_size=2)
    for name in whole:
        np.testing.assert_allclose(padded[name], whole[name], rtol=1e-9)


def test_ebp_bootstrap_counts_the_infinite_outcomes_of_its_real_replicates(ebp_case, capsys):
    """Box-Cox with lambda = -0.5 around y* = 1 (sd 0.9): y* > 2 lies beyond the domain.
    Three replicates in batches of two, on the host loop and as one program: the count
    is the sum over the real replicates of what each one's truth and estimates met."""
    c = ebp_case
    sample = bu.sample_rows(c["X_smp"], c["mask_smp"], c["smp_idx"])
    census = (native.padded_rows(jnp.array(c["X_pop"]), jnp.array(c["mask_pop"]), jnp.arange(len(c["N"]))),)
    args = (jax.random.PRNGKey(4), 3, 5, sample, census, jnp.array(c["beta"]), c["sigma_u"], c["sigma_e"], -0.5,
            0.0, 2.0, ["mean", "fgt0"])
    program_mse, program_count = bu.mse_bootstrap_ebp_census(*args, batch_size=2, progress_bar=False)
    loop_mse, loop_count = bu.mse_bootstrap_ebp_census(*args, batch_size=2, progress_bar=True)

    keys, _, _ = bu._replicate_keys(args[0], 3, 3)
    _, per_replicate = bu._run_bootstrap_ebp_batch(
        keys, sample, bu._row_design_stats(sample, len(c["smp_idx"])), jnp.array(c["beta"]),
        bu.VarianceComponents(c["sigma_e"], c["sigma_u"]), bu.Transformation("boxcox", -0.5, 0.0), 2.0, census,
        census, n_mc=5, indicator_fns=(calc_mean, calc_headcount), n_pop=len(c["N"]),
        sim_bytes_budget=bu.ebp_monte_carlo.simulation_budget(),
    )
    expected = np.sum(np.asarray(per_replicate), axis=0)
    # Every area, of 5 to 60 units, meets some in 3 truths and 15 estimate censuses.
    assert np.all(expected > 0) and program_count.dtype == np.int64
    np.testing.assert_array_equal(program_count, expected)
    np.testing.assert_array_equal(loop_count, expected)
    assert not np.any(np.isfinite(program_mse["Mean"])) and np.all(np.isfinite(program_mse["Poverty Headcount"]))
    np.testing.assert_array_equal(np.asarray(loop_mse["Poverty Headcount"]), program_mse["Poverty Headcount"])


def test_ebp_mse_of_mean_matches_bhf_finite_population_bootstrap(ebp_case):
    """Untransformed outcome: the EBP of the mean is the EBLUP of the finite-population mean."""
    c = ebp_case
    ebp = _ebp(c, 300, 50, ["Mean"], seed=7, transformation="none")["Mean"]
    X_pop_means = np.stack([b.mean(axis=0) for b in c["pop_blocks"]])
    bhf = np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(8), 600, jnp.array(c["X_smp"]), jnp.array(c["mask_smp"]), jnp.array(X_pop_means),
        jnp.array(c["N"] * 1.0), jnp.array(c["smp_idx"]), jnp.array(c["beta"]), c["sigma_u"], c["sigma_e"],
        progress_bar=False,
    ))
    assert ebp.mean() == pytest.approx(bhf.mean(), rel=0.12)
    np.testing.assert_allclose(ebp, bhf, rtol=0.35)
