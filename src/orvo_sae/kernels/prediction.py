from functools import partial

import jax
import jax.numpy as jnp


@partial(jax.jit, static_argnames=("n_areas",))
def predict_unit_eblup(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    """EBLUP of the area effects of the nested-error model and the shrinkage factors.

    u_hat_i = γ_i · (mean residual of area i), γ_i = σ_u² / (σ_u² + σ_e² / n_i).
    """
    residuals = y - jnp.dot(X, beta)
    n_i = jax.ops.segment_sum(jnp.ones_like(y), area_ids, num_segments=n_areas)
    sum_r_i = jax.ops.segment_sum(residuals, area_ids, num_segments=n_areas)
    gamma_i = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_i)
    # Written on the residual sum rather than the mean, so that an area without
    # units divides by nothing here and gets u_hat = 0.
    factor = sigma_u**2 / (sigma_e**2 + n_i * sigma_u**2)
    u_hat = factor * sum_r_i
    return u_hat, gamma_i
