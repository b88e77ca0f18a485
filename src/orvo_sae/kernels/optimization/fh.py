"""Fay-Herriot area-level model y_i = x_iᵀβ + u_i + e_i, u_i ~ N(0, σ_u²), e_i ~ N(0, D_i).

REML and ML fits by BFGS on log σ_u with β profiled out by GLS; the whole fit is
traceable so that the area-level bootstrap can compile it and vmap it over replicates.
The losses are −ℓ (half of −2ℓ), constants included.
"""

from functools import partial

import jax
import jax.numpy as jnp
from jax import grad
from jax.scipy.linalg import cho_solve

from ...core.containers import OptimizationResult
from ...core.utils import check_area_shapes
from .bfgs import bfgs_with_restarts

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5
# Relative size of the ridge on XᵀV⁻¹X (see `_ridge`). It leaves β and the loss
# at their exact values to about 1e-10 relative on a well-conditioned design; a
# much smaller one would let the rounding of the factorisation (~1e-16 / ridge)
# move the REML optimum of a design with duplicated columns.
_RIDGE = 5e-11


def fay_herriot_eblup(y, D, synthetic, sigma_u2):
    """Fay-Herriot EBLUP θ̂_i = γ_i·y_i + (1 − γ_i)·x_iᵀβ̂, with γ_i = σ_u² / (σ_u² + D_i).

    y: (m,) direct estimates; D: (m,) their sampling variances (units of y²);
    synthetic: (m,) the regression part x_iᵀβ̂ (units of y); sigma_u2: scalar
    variance of the area effect (units of y²). Returns (θ̂, γ), both (m,).
    Plain arithmetic, so it serves NumPy arrays and traced JAX arrays alike.
    """
    gamma = sigma_u2 / (sigma_u2 + D)
    return gamma * y + (1.0 - gamma) * synthetic, gamma


def _ridge(X, y, D):
    """Diagonal ridge that keeps XᵀV⁻¹X solvable when columns are collinear.

    It is relative to diag(XᵀX) / v, with v = mean(D) + var(y) standing in for
    the total variance: so β, its covariance and the loss stay equivariant under
    a change of units of y or of any covariate (an absolute ridge swamps a
    column in small units and drops it from the fit). v is free of σ_u, so the
    ridge's share of the REML log-determinant does not move the optimum: a
    duplicated column leaves σ_u and the fitted means as they are.
    """
    gram_diag = jnp.sum(X**2, axis=0)
    # A column of zeros has nothing to scale by and gets the bare ridge (β_j = 0).
    gram_diag = jnp.where(gram_diag > 0, gram_diag, 1.0)
    v = jnp.mean(D) + jnp.var(y)
    return _RIDGE * gram_diag / jnp.where(v > 0, v, 1.0)


def _gls_terms(log_sigma, X, y, D):
    """V_i = σ_u² + D_i, 1/V_i, β̂ and the Cholesky factor L of the ridged XᵀV⁻¹X."""
    # Imported while tracing: loading the kernels package leaves the nested-error
    # module unloaded.
    from .lmm import gls_step

    # log σ_u is clipped wherever σ_u² is formed, so that σ_u² stays within
    # [e^-20, e^20] whatever point the optimiser visits.
    sigma_u_sq = jnp.exp(2 * jnp.clip(log_sigma, -10, 10))
    V_diag = sigma_u_sq + D
    V_inv_diag = 1.0 / jnp.maximum(V_diag, 1e-10)
    X_weighted = X.T * V_inv_diag
    beta_hat, L = gls_step(X_weighted @ X + jnp.diag(_ridge(X, y, D)), X_weighted @ y)
    return V_diag, V_inv_diag, beta_hat, L


def _deviance_terms(log_sigma_vec, X, y, D):
    V_diag, V_inv_diag, beta_hat, L = _gls_terms(log_sigma_vec[0], X, y, D)
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    return log_det_V, rss_weighted, L


def _reml_loss(log_sigma_vec, X, y, D):
    N, p = X.shape
    log_det_V, rss_weighted, L = _deviance_terms(log_sigma_vec, X, y, D)
    log_det_XtVinvX = 2.0 * jnp.sum(jnp.log(jnp.diagonal(L)))
    constant_term = (N - p) * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + log_det_XtVinvX + rss_weighted
    return 0.5 * deviance


def _ml_loss(log_sigma_vec, X, y, D):
    N = X.shape[0]
    log_det_V, rss_weighted, _ = _deviance_terms(log_sigma_vec, X, y, D)
    constant_term = N * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + rss_weighted
    return 0.5 * deviance


# The program of the public fitters, compiled once per shape and loss: an eager
# call would otherwise re-trace and re-compile the optimiser's loops every time.
# Inside a compiled caller (the area-level fit, the bootstrap's jit + vmap) it
# inlines, so the caller stays one program.
@partial(jax.jit, static_argnames=("loss_fn", "tol", "max_iter"))
def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    init_log_sigma = init_params[-1]
    n_areas = X.shape[0]
    # Per-area loss: the gradient bound then means the same for 10 areas or 10 000.
    def _scaled_loss(log_sigma_vec, *loss_args):
        return loss_fn(log_sigma_vec, *loss_args) / n_areas

    # Where σ_u² is small against the sampling variances the loss is nearly flat
    # in log σ_u, so a start there (σ_u = 1 on data in large units) passes the
    # gradient test without moving. Such a start carries no information and is
    # replaced by a data-scaled one, σ_u = sd(y); a search that walks down into
    # that region from above still ends at the boundary.
    flat_log_sigma = 0.5 * jnp.log(jnp.mean(D)) - 1.0
    data_start = jnp.log(jnp.maximum(jnp.std(y), 1e-30))
    start = jnp.where(
        jnp.clip(init_log_sigma, -10, 10) < flat_log_sigma, data_start, init_log_sigma
    )
    # The first run and up to `_MAX_RESTARTS` more.
    runs = bfgs_with_restarts(
        _scaled_loss, jnp.reshape(start, (1,)), (X, y, D),
        tol=tol, max_iter=max_iter, max_runs=_MAX_RESTARTS + 1, grad_atol=_GRAD_ATOL,
    )
    final_x = runs.x

    best_log_sigma = jnp.clip(final_x[0], -10, 10)
    _, _, beta_hat, L = _gls_terms(best_log_sigma, X, y, D)
    p = X.shape[1]
    cov_beta = cho_solve((L, True), jnp.eye(p, dtype=L.dtype))

    # Curvature of the unscaled loss: its inverse is the variance of log σ_u.
    # Forward over reverse along the one direction: jax.hessian would trace a vmap.
    x_best = jnp.reshape(best_log_sigma, (1,))
    _, curvature = jax.jvp(
        lambda x: grad(loss_fn)(x, X, y, D), (x_best,), (jnp.ones_like(x_best),)
    )
    hess_sigma_val = jnp.reshape(curvature, (1, 1))
    hess_sigma_val_safe = hess_sigma_val + 1e-8 * jnp.eye(1)
    cov_sigma = jnp.linalg.inv(hess_sigma_val_safe)

    full_hessian_inv = jnp.zeros((p + 1, p + 1), dtype=cov_beta.dtype)
    full_hessian_inv = full_hessian_inv.at[:p, :p].set(cov_beta)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_sigma)

    final_params = jnp.concatenate([beta_hat, jnp.reshape(best_log_sigma, (1,))])

    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=_scaled_loss(final_x, X, y, D) * n_areas,
        success=runs.success,
        message=runs.status,
    )


def _check_inputs(init_params, X, y, D):
    m, p = check_area_shapes(X, y, D)
    if jnp.ndim(init_params) != 1 or jnp.size(init_params) == 0:
        raise ValueError(
            f"init_params must be a vector ending with the start of log sigma_u; "
            f"got shape {jnp.shape(init_params)}"
        )
    if m <= p:
        raise ValueError(
            f"{m} areas is not more than {p} fixed effects: the fit needs more rows of X "
            "than columns"
        )


def fit_fay_herriot_reml(init_params, X, y, D, tol=1e-4, max_iter=100):
    _check_inputs(init_params, X, y, D)
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_reml_loss, tol=tol, max_iter=max_iter
    )


def fit_fay_herriot_ml(init_params, X, y, D, tol=1e-4, max_iter=100):
    _check_inputs(init_params, X, y, D)
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_ml_loss, tol=tol, max_iter=max_iter
    )
