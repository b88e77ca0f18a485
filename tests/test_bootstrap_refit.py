"""The unit-level bootstraps' batched Newton REML refit: as the bootstraps run it
(their start, their step cap) against the dense REML optimum, its coefficients
against the exact GLS, and against the BFGS fitter; and the bootstrap MSE of a
model whose area effect dwarfs the unit error."""

from functools import partial

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from oracles import DenseNestedError, pad, pad_units

from orvo_sae import UnitLevel
from orvo_sae.kernels.mse.bootstrap_unit import (
    PaddedSample,
    _refit_replicates,
    _standardise_sample,
    fit_lmm_reml_newton_batched,
    precompute_design_stats,
)
from orvo_sae.kernels.optimization.lmm import VarianceComponents, fit_lmm_reml


def _design(n_i, rng):
    area = np.repeat(np.arange(len(n_i)), n_i)
    X = np.column_stack([np.ones(area.size), rng.normal(size=area.size), rng.uniform(0, 3, area.size)])
    return X, area


@jax.jit
def _production_refit(Y_pad, X_pad, mask, sigma_u, sigma_e):
    sample = PaddedSample(X_pad, mask, jnp.arange(mask.shape[0]))
    sigmas = VarianceComponents(sigma_e, sigma_u)
    betas, fitted = _refit_replicates(Y_pad, sample, precompute_design_stats(X_pad, mask), sigmas, True)
    return betas, fitted.sigma_e, fitted.sigma_u


DESIGNS = {
    "small-areas": np.random.default_rng(21).integers(2, 7, size=40),
    "large-areas": np.random.default_rng(22).integers(30, 61, size=12),
}
# sigma_u / sigma_e: intra-class correlation 0 (no area effect), 0.01, 0.08, 0.5, 0.9, 0.998.
RATIOS = (0.0, 0.1, 0.3, 1.0, 3.0, 20.0)
R2 = (0.1, 0.9)  # share of the outcome variance that the covariates explain
REPS = 4
SIGMA_E = 1.2


CASES = [(d, r, s) for d in DESIGNS for r in RATIOS for s in R2]


def _refit_case(design, ratio, r2, units=1.0):
    """REPS replicates drawn from the model (the outcome in `units`), refitted as the
    bootstraps refit them, each with its dense REML (criterion and optimum)."""
    n_i = DESIGNS[design]
    rng = np.random.default_rng([int(n_i.sum()), int(10 * ratio), int(10 * r2)])
    X, area = _design(n_i, rng)
    sigma_u = ratio * SIGMA_E
    # Slopes scaled so that x'beta carries the share r2 of the outcome variance.
    x_var = np.var(X[:, 1:] @ np.array([1.0, -0.5]))
    slope = np.sqrt(r2 / (1 - r2) * (sigma_u**2 + SIGMA_E**2) / x_var)
    beta = np.array([5.0, slope, -0.5 * slope])
    Y = units * np.stack(
        [X @ beta + rng.normal(0, sigma_u, len(n_i))[area] + rng.normal(0, SIGMA_E, area.size) for _ in range(REPS)]
    )
    refit = _production_refit(
        jnp.asarray(np.stack([pad_units(y, area) for y in Y])),
        jnp.asarray(pad_units(X, area)),
        jnp.asarray(pad_units(np.ones(area.size), area)),
        units * sigma_u,
        units * SIGMA_E,
    )
    dense = [DenseNestedError(X, y, area) for y in Y]
    return [np.asarray(a) for a in refit], dense, [d.optimum("REML") for d in dense]


@pytest.fixture(scope="module")
def refits():
    cache = {}

    def get(case):
        if case not in cache:
            cache[case] = _refit_case(*case)
        return cache[case]

    return get


def _assert_at_optimum(refit, dense, optima):
    betas, sig_e, sig_u = refit
    for b, (ref_e, ref_u, ref_beta) in enumerate(optima):
        # Half of -2ℓ_R, the restricted log-likelihood's own scale.
        gap = 0.5 * (dense[b].neg2ll(sig_e[b], sig_u[b], "REML") - dense[b].neg2ll(ref_e, ref_u, "REML"))
        if ref_u == 0.0:
            # At the sigma_u -> 0 edge only the criterion is well determined.
            assert gap <= 1e-8
            continue
        np.testing.assert_allclose([sig_e[b], sig_u[b]], [ref_e, ref_u], rtol=1e-6)
        np.testing.assert_allclose(betas[b], ref_beta, rtol=1e-6, atol=1e-6 * np.abs(ref_beta).max())


@pytest.mark.parametrize("case", CASES, ids=[f"{d}-su/se={r}-R2={s}" for d, r, s in CASES])
def test_refit_reaches_the_dense_reml_optimum(refits, case):
    _assert_at_optimum(*refits(case))


@pytest.mark.parametrize("ratio", [1.0, 20.0])
def test_refit_is_exact_for_an_outcome_in_small_units(ratio):
    # The standardised outcome must be scaled back by the divisor it was scaled by:
    # at an outcome standard deviation of 2e-4, a divisor off by 1e-6 puts the
    # estimates off by half a per cent.
    _assert_at_optimum(*_refit_case("small-areas", ratio, 0.1, units=1e-4))


def test_table_holds_edge_optima_and_correlations_near_one(refits):
    ratios = np.array([ref_u / ref_e for case in CASES for ref_e, ref_u, _ in refits(case)[2]])
    assert np.sum(ratios == 0.0) >= 5
    assert np.sum(ratios**2 / (1 + ratios**2) > 0.99) >= 5


# ---------------------------------------------------------------------------
# The refit's coefficients: the exact GLS at the refitted variances
# ---------------------------------------------------------------------------

GLS_M = 10


@pytest.fixture(scope="module")
def gls_sample():
    rng = np.random.default_rng(8)
    n_i = rng.integers(4, 12, size=GLS_M)
    area = np.repeat(np.arange(GLS_M), n_i)
    n = area.size
    x = rng.normal(size=n)
    z = rng.uniform(0, 3, size=n)
    ys = [2.0 + 0.8 * x - 0.4 * z + rng.normal(0, s, GLS_M)[area] + rng.normal(size=n) for s in (0.3, 1.0)]
    return n_i, area, x, z, np.stack(ys)


@pytest.mark.parametrize("c", [1.0, 1e-4])
def test_refit_coefficients_are_the_exact_gls_at_the_refit_variances(gls_sample, c):
    # A covariate in small units has XᵀV⁻¹X entries near 1e-6: a fixed ridge of
    # 1e-6 on the diagonal would shrink its coefficient by half.
    n_i, area, x, z, ys = gls_sample
    X = np.column_stack([np.ones(area.size), c * x, z])
    X_pad = jnp.asarray(pad_units(X, area))
    mask = jnp.asarray(pad_units(np.ones(area.size), area))
    Y_pad = jnp.asarray(np.stack([pad_units(y, area) for y in ys]))
    XtX, sum_X, counts = precompute_design_stats(X_pad, mask)
    betas, sigma_e, sigma_u = fit_lmm_reml_newton_batched(
        jnp.full((len(ys), 2), -0.5),
        jnp.einsum("ijk,bij->bk", X_pad, Y_pad),
        XtX,
        sum_X,
        jnp.sum(Y_pad, axis=2),
        jnp.sum(Y_pad**2, axis=(1, 2)),
        mask,
        counts,
        3,
        max_iter=8,
    )
    for b, y in enumerate(ys):
        beta, _ = DenseNestedError(X, y, area).gls(float(sigma_e[b]), float(sigma_u[b]))
        np.testing.assert_allclose(np.asarray(betas[b]), beta, rtol=1e-9)


# ---------------------------------------------------------------------------
# Batched Newton REML against a dense REML and against the BFGS fitter
# ---------------------------------------------------------------------------


def _dense_reml(X, y, area):
    """(log σ_e, log σ_u) and β at the dense REML optimum."""
    sigma_e, sigma_u, beta = DenseNestedError(X, y, area).optimum("REML")
    return np.log([sigma_e, sigma_u]), beta


ICCS = (0.01, 0.1, 0.5)


@pytest.fixture(scope="module")
def newton_case():
    """One design, three standardised outcomes with intra-class correlation 0.01, 0.1 and 0.5.

    The last sampled-area row is empty: it must contribute nothing.
    """
    rng = np.random.default_rng(4)
    m = 30
    n_i = np.append(rng.integers(8, 25, size=m), 0)
    area = np.repeat(np.arange(m + 1), n_i)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(0, 3, size=n)])
    ys = []
    for icc in ICCS:
        u = rng.normal(size=m + 1) * np.sqrt(icc)
        ys.append(2.0 + X @ np.array([0.0, 0.8, -0.4]) + u[area] + rng.normal(size=n) * np.sqrt(1 - icc))
    X_pad, mask = pad([X[area == a] if n_i[a] else np.zeros((0, 3)) for a in range(m + 1)], n_i.max())
    Y_pad = np.stack([pad([y[area == a][:, None] if n_i[a] else np.zeros((0, 1)) for a in range(m + 1)], n_i.max())[0][..., 0] for y in ys])
    X_pad, mask, Y_pad = map(jnp.array, (X_pad, mask, Y_pad))
    y_s, _, _ = _standardise_sample(Y_pad, mask, True)
    XtX, sum_X, n_cnt = precompute_design_stats(X_pad, mask)
    betas, sig_e, sig_u = fit_lmm_reml_newton_batched(
        jnp.zeros((3, 2)) - 0.5,
        jnp.einsum("ijk,bij->bk", X_pad, y_s),
        XtX,
        sum_X,
        jnp.sum(y_s, axis=2),
        jnp.sum(y_s**2, axis=(1, 2)),
        mask,
        n_cnt,
        3,
    )
    # Standardised outcomes back in unit order, for the reference fits.
    y_units = [np.asarray(y_s[b])[np.asarray(mask) > 0] for b in range(3)]
    return dict(X=X, area=area, m=m + 1, y_units=y_units, betas=np.asarray(betas),
                theta=np.log(np.column_stack([np.asarray(sig_e), np.asarray(sig_u)])))


@pytest.mark.parametrize("k", range(len(ICCS)), ids=[f"icc={c}" for c in ICCS])
def test_newton_refit_reaches_the_dense_reml_optimum(newton_case, k):
    c = newton_case
    theta, beta = _dense_reml(c["X"], c["y_units"][k], c["area"])
    np.testing.assert_allclose(np.exp(c["theta"][k]), np.exp(theta), rtol=2e-4)
    np.testing.assert_allclose(c["betas"][k], beta, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("k", range(len(ICCS)), ids=[f"icc={c}" for c in ICCS])
def test_newton_refit_agrees_with_bfgs_fitter(newton_case, k):
    c = newton_case
    fit = fit_lmm_reml(jnp.array([-0.5, -0.5]), jnp.array(c["X"]), jnp.array(c["y_units"][k]),
                       jnp.array(c["area"]), c["m"])
    params = np.asarray(fit.params)
    # Both reach the optimum itself, each by its own path.
    np.testing.assert_allclose(np.exp(c["theta"][k]), np.exp(params[-2:]), rtol=1e-8)
    np.testing.assert_allclose(c["betas"][k], params[:-2], rtol=1e-8, atol=1e-10)


# ---------------------------------------------------------------------------
# End to end: the area effect much larger than the unit error
# ---------------------------------------------------------------------------


def _sample_and_population(sigma_u, sigma_e, seed=3, m_sample=30, m_pop=35):
    rng = np.random.default_rng(seed)
    n_i = rng.integers(3, 15, m_sample)
    area = np.repeat(np.arange(1, m_sample + 1), n_i)
    x1, x2 = rng.normal(size=area.size), rng.uniform(0, 3, area.size)
    u = rng.normal(0.0, sigma_u, m_sample)
    y = 2.0 + 1.5 * x1 - 0.7 * x2 + u[area - 1] + rng.normal(0.0, sigma_e, area.size)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    # Sizes of a million units make the bootstrap's target the model mean, the
    # analytical MSE's target; areas 31 to 35 have no sample.
    population = pl.DataFrame(
        {
            "area": np.arange(1, m_pop + 1),
            "N": np.full(m_pop, 1e6),
            "x1": rng.normal(0.0, 0.3, m_pop),
            "x2": rng.uniform(1.0, 2.0, m_pop),
        }
    )
    return sample, population


def test_bootstrap_mse_matches_analytical_when_area_effect_dominates():
    """sigma_u / sigma_e = 16.7: each area's bootstrap MSE is a mean of B squared
    normal errors, relative standard error sqrt(2 / B)."""
    sample, population = _sample_and_population(sigma_u=20.0, sigma_e=1.2)
    model = UnitLevel(sample)
    fit = partial(model.eblup, "y", ["x1", "x2"], "area", population, pop_size="N")
    n_reps = 200
    boot = fit(mse="bootstrap", n_reps=n_reps, rstate=1)
    analytical = fit()
    assert boot.stats.sigma_u / boot.stats.sigma_e > 15
    ratio = np.array([b.mse / a.mse for b, a in zip(boot.prediction, analytical.prediction)])
    rel_se = np.sqrt(2 / n_reps)
    assert np.all(np.abs(ratio - 1) < 4 * rel_se)
    assert abs(ratio.mean() - 1) < rel_se
