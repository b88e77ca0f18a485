"""The BHF bootstrap's finite-population truth against the exact MSE of the EBLUP of
an area's finite-population mean, written densely from the model: at a sampling
fraction of one half the sampled units are half the mean being predicted."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from bootstrap_layouts import unit_design

from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf

BETA = np.array([3.0, 1.0])
SIGMA_U, SIGMA_E = 1.0, 1.0
N_REPS = 2000


@pytest.fixture(scope="module")
def design():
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
    V = SIGMA_U**2 * Z @ Z.T + SIGMA_E**2 * np.eye(len(X))
    Vi_X = np.linalg.solve(V, X)
    A = np.linalg.solve(X.T @ Vi_X, Vi_X.T)  # beta_hat - beta = A (Z u + e)
    n_pop_i = np.append(d.n, np.zeros(n_pop - m))
    n_safe = np.maximum(n_pop_i, 1)
    gamma = np.where(n_pop_i > 0, SIGMA_U**2 / (SIGMA_U**2 + SIGMA_E**2 / n_safe), 0.0)
    f = n_pop_i / d.N if finite else np.zeros(n_pop)
    x_bar_s = Z.T @ X / n_safe[:, None]
    ebar_s = Z.T / n_safe[:, None]  # mean sample error of each area, from e

    # Columns of w: u (n_pop), e (n units), mean errors of the non-sampled units (n_pop).
    coef_beta = (d.X_pop_means - gamma[:, None] * x_bar_s) @ A
    L_u = coef_beta @ Z + np.diag(gamma - 1.0)
    L_e = coef_beta + (gamma - f)[:, None] * ebar_s
    L_rest = -np.diag(1.0 - f) if finite else np.zeros((n_pop, n_pop))
    var_rest = SIGMA_E**2 / np.maximum(d.N - n_pop_i, 1)
    return (L_u**2).sum(1) * SIGMA_U**2 + (L_e**2).sum(1) * SIGMA_E**2 + (L_rest**2) @ var_rest


@pytest.mark.parametrize("finite", [True, False], ids=["finite", "infinite"])
def test_bhf_bootstrap_at_sampling_fraction_one_half_matches_exact_mse(design, finite):
    d = design
    # Sizes of at most 1 tell the bootstrap that no counts are known: the model mean is the truth.
    N_i = d.N if finite else np.ones_like(d.N)
    boot = np.asarray(mse_bootstrap_bhf(
        jax.random.PRNGKey(17), N_REPS, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop_means),
        jnp.array(N_i), jnp.array(d.smp_idx), jnp.array(BETA), SIGMA_U, SIGMA_E, progress_bar=False,
    ))
    exact, other = _exact_mse(d, finite), _exact_mse(d, not finite)
    # The correction matters: the other truth's MSE is far off for the sampled areas.
    m = len(d.n)
    assert abs(other[:m].mean() / exact[:m].mean() - 1) > 0.3
    # Each area's MSE is a mean of N_REPS squared normal errors, relative standard error
    # sqrt(2 / N_REPS) = 0.032 (a bound of five for 42 areas); the refitted sigmas add under 1 %.
    np.testing.assert_allclose(boot, exact, rtol=5 * np.sqrt(2 / N_REPS))
    assert boot.mean() == pytest.approx(exact.mean(), rel=0.02)
