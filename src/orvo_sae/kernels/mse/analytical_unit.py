"""Analytical MSE of the Battese-Harter-Fuller EBLUP of area means.

Prasad-Rao type approximation MSE_i = g1_i + g2_i + 2 g3_i of the nested-error
model y_ij = x_ij'beta + u_i + e_ij, on 64-bit arrays.
"""

import jax
import jax.numpy as jnp
from jax import Array

from ..optimization.lmm import VarianceComponents
from ..prediction import shrinkage_factor


# One compiled program per shape: run op by op, each of its operations would be a
# program of its own to compile or load on a fit's first call.
@jax.jit
def analytical_mse_bhf(
    sigma_u2: float,
    sigma_e2: float,
    beta_cov: Array,
    X_pop_means: Array,
    n_i_sample: Array,
    var_cov_params: Array | None = None,
    X_smp_means: Array | None = None,
) -> Array:
    """MSE of each area's EBLUP: g1 + g2 (+ 2 g3 when `var_cov_params` is given).

    `var_cov_params` is the covariance of (sigma_e2, sigma_u2); only its upper
    triangle is read. Areas without sample get the synthetic MSE
    sigma_u2 + x' beta_cov x.
    """
    n_i = jnp.array(n_i_sample)
    gamma = shrinkage_factor(VarianceComponents(jnp.sqrt(sigma_e2), jnp.sqrt(sigma_u2)), n_i)

    g1 = sigma_u2 * (1.0 - gamma)

    if X_smp_means is not None:
        X_scaled = X_pop_means - gamma[:, None] * X_smp_means
    else:
        X_scaled = X_pop_means * (1.0 - gamma)[:, None]
    g2 = jnp.einsum("ij,jk,ik->i", X_scaled, beta_cov, X_scaled)

    if var_cov_params is None:
        return g1 + g2

    # The floor keeps areas without sample finite; they are zeroed by selection below.
    n_safe = jnp.maximum(n_i, 1e-06)
    ratio = sigma_e2 / n_safe
    Vi = sigma_u2 + ratio
    dg_dse2 = -sigma_u2 / (n_safe * Vi**2)
    dg_dsu2 = ratio / Vi**2
    var_ee = var_cov_params[0, 0]
    var_uu = var_cov_params[1, 1]
    cov_eu = var_cov_params[0, 1]
    g3 = Vi * (dg_dse2**2 * var_ee + dg_dsu2**2 * var_uu + 2.0 * dg_dse2 * dg_dsu2 * cov_eu)
    g3 = jnp.where(n_i > 0, g3, 0.0)

    return g1 + g2 + 2.0 * g3
