"""EBLUP of the area effects of the nested-error model y_ij = x_ijᵀβ + u_i + e_ij.

û_i = γ_i·(ȳ_i − x̄_iᵀβ) with the shrinkage factor γ_i = σ_u²/(σ_u² + σ_e²/n_i): the
weight the area's own mean residual gets, 0 for an area without units. The two
formulas use arithmetic operators only, so they run on NumPy arrays on the host and
on JAX arrays inside compiled kernels alike, and every caller (the fits, both unit
bootstraps, the analytical MSE, the EBP simulation set-up) uses these two.
"""

from functools import partial

import jax
import jax.numpy as jnp

from .optimization.lmm import VarianceComponents


def shrinkage_factor(sigmas: VarianceComponents, n_i):
    """γ_i = σ_u²/(σ_u² + σ_e²/n_i) per area, of the shape of `n_i` (units per area,
    a count as a float or integer array); γ_i = 0 where n_i = 0, without dividing by it.
    Unitless, in [0, 1]; `sigmas` are standard deviations in the outcome's units."""
    sigma_u2 = sigmas.sigma_u**2
    return n_i * sigma_u2 / (sigmas.sigma_e**2 + n_i * sigma_u2)


def unit_eblup_effects(sigmas: VarianceComponents, n_i, resid_mean):
    """(û, γ): the EBLUP û_i = γ_i·r̄_i of each area effect, in the outcome's units, and
    its shrinkage factor, from r̄_i = ȳ_i − x̄_iᵀβ, the mean residual of the area's
    units (any finite value, e.g. 0, for an area without units: γ_i = 0 there).
    `n_i` and `resid_mean` share one shape, (m,) or a batch of it."""
    gamma = shrinkage_factor(sigmas, n_i)
    return gamma * resid_mean, gamma


@partial(jax.jit, static_argnames=("n_areas",))
def predict_unit_eblup(X, y, beta, sigma_u, sigma_e, area_ids, n_areas):
    """EBLUP of the area effects of the nested-error model and the shrinkage factors.

    X (n, p), y (n,), beta (p,), area_ids (n,) in 0 .. n_areas - 1; sigma_u and
    sigma_e standard deviations. Returns (û, γ), each (n_areas,); an area without
    units gets û = γ = 0.
    """
    residuals = y - jnp.dot(X, beta)
    n_i = jax.ops.segment_sum(jnp.ones_like(y), area_ids, num_segments=n_areas)
    sum_r_i = jax.ops.segment_sum(residuals, area_ids, num_segments=n_areas)
    # The floor only keeps an empty area's 0/0 out: its residual sum is 0.
    return unit_eblup_effects(VarianceComponents(sigma_e, sigma_u), n_i, sum_r_i / jnp.maximum(n_i, 1.0))
