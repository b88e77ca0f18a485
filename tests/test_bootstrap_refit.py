"""The unit-level bootstraps' REML refit, as the bootstraps run it (their start, their
step cap), against a dense REML optimum found here by root-finding on the profile
score; and the bootstrap MSE of a model whose area effect dwarfs the unit error."""

from functools import partial

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from scipy import optimize

from orvo_sae import UnitLevel
from orvo_sae.kernels.mse.bootstrap_unit import PaddedSample, _refit_replicates, precompute_design_stats
from orvo_sae.kernels.optimization.lmm import VarianceComponents


class DenseReml:
    """REML of y ~ N(X beta, sigma_e^2 W), W = I + lam J, J the block-diagonal matrix of
    all-ones area blocks (units sorted by area). Every W shares the eigenvectors Q of J
    (eigenvalues n_i once per area, 0 otherwise), so W is diagonal in that basis."""

    def __init__(self, X, y, area):
        sizes = np.unique(area, return_counts=True)[1]
        blocks = [np.linalg.eigh(np.ones((k, k))) for k in sizes]
        self.k = np.concatenate([w for w, _ in blocks])
        starts = np.concatenate([[0], np.cumsum(sizes)])
        self.QX = np.vstack([v.T @ X[a:b] for (_, v), a, b in zip(blocks, starts, starts[1:])])
        self.Qy = np.concatenate([v.T @ y[a:b] for (_, v), a, b in zip(blocks, starts, starts[1:])])
        self.df = len(y) - X.shape[1]

    def _gls(self, lam):
        w = 1.0 + lam * self.k
        A = self.QX.T @ (self.QX / w[:, None])
        beta = np.linalg.solve(A, self.QX.T @ (self.Qy / w))
        r = self.Qy - self.QX @ beta
        return w, A, beta, r, r @ (r / w)

    def criterion(self, sigma_e, sigma_u):
        """-log restricted likelihood, without constants."""
        lam = (sigma_u / sigma_e) ** 2
        w, A, _, _, q = self._gls(lam)
        log_det = len(w) * np.log(sigma_e**2) + np.log(w).sum()
        return 0.5 * (log_det + np.linalg.slogdet(A)[1] - A.shape[0] * np.log(sigma_e**2) + q / sigma_e**2)

    def _profile_score(self, lam):
        """d/d lam of -2 log L_R with sigma_e^2 profiled out at q / (n - p)."""
        w, A, _, r, q = self._gls(lam)
        dA = self.QX.T @ (self.QX * (self.k / w**2)[:, None])
        return -self.df * (r @ (r * self.k / w**2)) / q + (self.k / w).sum() - np.trace(np.linalg.solve(A, dA))

    def optimum(self):
        """(sigma_e, sigma_u, beta) at the REML optimum; sigma_u = 0 at the edge."""
        lam = 0.0
        if self._profile_score(0.0) < 0.0:
            hi = 1.0
            while self._profile_score(hi) < 0.0:
                hi *= 10.0
            lam = optimize.brentq(self._profile_score, 0.0, hi, xtol=1e-300, rtol=1e-15, maxiter=500)
        _, _, beta, _, q = self._gls(lam)
        sigma_e = np.sqrt(q / self.df)
        return sigma_e, np.sqrt(lam) * sigma_e, beta


def _design(n_i, rng):
    area = np.repeat(np.arange(len(n_i)), n_i)
    X = np.column_stack([np.ones(area.size), rng.normal(size=area.size), rng.uniform(0, 3, area.size)])
    return X, area


def _padded(values, n_i):
    out = np.zeros((len(n_i), n_i.max()) + values.shape[1:])
    starts = np.concatenate([[0], np.cumsum(n_i)])
    for a, (lo, hi) in enumerate(zip(starts, starts[1:])):
        out[a, : hi - lo] = values[lo:hi]
    return out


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
        jnp.asarray(np.stack([_padded(y, n_i) for y in Y])),
        jnp.asarray(_padded(X, n_i)),
        jnp.asarray(_padded(np.ones(area.size), n_i)),
        units * sigma_u,
        units * SIGMA_E,
    )
    dense = [DenseReml(X, y, area) for y in Y]
    return [np.asarray(a) for a in refit], dense, [d.optimum() for d in dense]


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
        gap = dense[b].criterion(sig_e[b], sig_u[b]) - dense[b].criterion(ref_e, ref_u)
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
