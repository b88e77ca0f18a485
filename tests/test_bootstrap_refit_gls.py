"""Coefficients of the bootstrap's batched Newton REML refit against a dense GLS."""

import numpy as np
import pytest

import jax.numpy as jnp

from orvo_sae.kernels.mse.bootstrap_unit import fit_lmm_reml_newton_batched, precompute_design_stats

M = 10


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(8)
    n_i = rng.integers(4, 12, size=M)
    area = np.repeat(np.arange(M), n_i)
    n = area.size
    x = rng.normal(size=n)
    z = rng.uniform(0, 3, size=n)
    ys = [2.0 + 0.8 * x - 0.4 * z + rng.normal(0, s, M)[area] + rng.normal(size=n) for s in (0.3, 1.0)]
    return n_i, area, x, z, np.stack(ys)


def _padded(values, n_i, area):
    out = np.zeros((M, n_i.max()) + values.shape[1:])
    for a in range(M):
        out[a, : n_i[a]] = values[area == a]
    return out


@pytest.mark.parametrize("c", [1.0, 1e-4])
def test_refit_coefficients_are_the_exact_gls_at_the_refit_variances(sample, c):
    # A covariate in small units has XᵀV⁻¹X entries near 1e-6: a fixed ridge of
    # 1e-6 on the diagonal would shrink its coefficient by half.
    n_i, area, x, z, ys = sample
    X = np.column_stack([np.ones(area.size), c * x, z])
    X_pad = jnp.asarray(_padded(X, n_i, area))
    mask = jnp.asarray(_padded(np.ones(area.size), n_i, area))
    Y_pad = jnp.asarray(np.stack([_padded(y, n_i, area) for y in ys]))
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
        V = float(sigma_e[b]) ** 2 * np.eye(area.size) + float(sigma_u[b]) ** 2 * (area[:, None] == area[None, :])
        V_inv = np.linalg.inv(V)
        beta = np.linalg.solve(X.T @ V_inv @ X, X.T @ V_inv @ y)
        np.testing.assert_allclose(np.asarray(betas[b]), beta, rtol=1e-9)
