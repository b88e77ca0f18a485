"""Nested-error (Battese-Harter-Fuller) model y_ij = x_ijᵀβ + u_i + e_ij, u_i ~ N(0, σ_u²), e_ij ~ N(0, σ_e²).

The ML and REML -2 log-likelihoods are evaluated from per-area sufficient statistics
(O(m·p² + p³) per evaluation, whatever n) and minimised over (log σ_e, log σ_u) by BFGS
with restarts; β is the GLS estimate at the optimum.
"""

from functools import partial

import jax
import jax.numpy as jnp
import jax.scipy.linalg
from jax import hessian
from jax.scipy.optimize import minimize

from ...core.containers import OptimizationResult

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5
# Below this relative pivot the exact factor of XᵀV⁻¹X is dominated by rounding.
_PIVOT_RTOL = 1e-12
_RIDGE_RTOL = 1e-6


def _compute_sufficient_stats(X, y, area_indices, n_areas):
    y_sq_sum = jnp.sum(y**2)
    yi_sum = jax.ops.segment_sum(y, area_indices, num_segments=n_areas)
    Xi_sum = jax.ops.segment_sum(X, area_indices, num_segments=n_areas)
    XtX = X.T @ X
    Xty = X.T @ y
    return y_sq_sum, yi_sum, Xi_sum, XtX, Xty


def _area_counts(y, area_indices, n_areas):
    return jax.ops.segment_sum(jnp.ones_like(y), area_indices, num_segments=n_areas)


def _gls_system(params, ni, yi_sum, Xi_sum, XtX, Xty):
    """XᵀV⁻¹X, XᵀV⁻¹y and the per-area terms, with V_i⁻¹ = (I - w_i·11ᵀ)/σ_e²."""
    log_sigma_e, log_sigma_u = params[0], params[1]
    sigma_e2 = jnp.exp(2 * log_sigma_e)
    sigma_u2 = jnp.exp(2 * log_sigma_u)
    lam = sigma_u2 / sigma_e2
    denom = 1.0 + ni * lam
    wi = lam / denom
    sqrt_wi = jnp.sqrt(wi)
    scaled_Xi_sum = Xi_sum * sqrt_wi[:, None]
    XtVinvX_a = XtX / sigma_e2
    XtVinvX_b = (scaled_Xi_sum.T @ scaled_Xi_sum) / sigma_e2
    XtVinvX = XtVinvX_a - XtVinvX_b
    XtVinvy_a = Xty / sigma_e2
    XtVinvy_b = (scaled_Xi_sum.T @ (yi_sum * sqrt_wi)) / sigma_e2
    XtVinvy = XtVinvy_a - XtVinvy_b
    return sigma_e2, denom, wi, XtVinvX, XtVinvy


def gls_factor(XtVinvX):
    """Lower Cholesky factor of XᵀV⁻¹X, exact unless the factorisation breaks down.

    A ridge on a matrix that factorises would move β off the exact GLS (by up to
    1e-4 relative on designs with dummy columns). Only a matrix whose exact
    factor is not finite, or has a pivot that is mostly rounding error (collinear
    or all-zero columns), gets the ridge, relative to each coefficient's own scale
    so that β and -2ℓ stay equivariant under a change of units; an all-zero column
    gets an absolute ridge and β = 0 there.
    """
    A = jax.lax.stop_gradient(XtVinvX)
    diag = jnp.diagonal(A)
    # Pivot² / diagonal is 1 - R² of each column on the ones before it.
    pivots = jnp.diagonal(jnp.linalg.cholesky(A)) ** 2
    exact = jnp.all(pivots > _PIVOT_RTOL * diag)
    # Both the test and the ridge are constants for differentiation: only the
    # factor actually used carries derivatives, so a failed exact attempt cannot
    # turn a gradient into NaN.
    diag_jitter = jnp.where(exact, 0.0, _RIDGE_RTOL * jnp.where(diag > 0, diag, 1.0))
    return jnp.linalg.cholesky(XtVinvX + jnp.diag(diag_jitter))


def lmm_core_calc(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"):
    if method not in ("ML", "REML"):
        raise ValueError(f"method must be 'REML' or 'ML', got {method!r}")
    sigma_e2, denom, wi, XtVinvX, XtVinvy = _gls_system(
        params, ni, yi_sum, Xi_sum, XtX, Xty
    )
    term_a = y_sq_sum / sigma_e2
    term_b = jnp.sum(wi * yi_sum**2) / sigma_e2
    yPy = term_a - term_b

    L = gls_factor(XtVinvX)
    beta_hat = jax.scipy.linalg.cho_solve((L, True), XtVinvy)
    # (y - Xβ̂)ᵀV⁻¹(y - Xβ̂) without forming a residual of length n.
    rss = yPy - 2.0 * (beta_hat @ XtVinvy) + beta_hat @ XtVinvX @ beta_hat

    N = jnp.sum(ni)
    log_det_V = N * jnp.log(sigma_e2) + jnp.sum(jnp.log(denom))
    if method == "ML":
        neg_2_ll = log_det_V + rss
    else:
        log_det_XtVinvX = 2.0 * jnp.sum(jnp.log(jnp.diagonal(L)))
        neg_2_ll = log_det_V + log_det_XtVinvX + rss
    return neg_2_ll, beta_hat


def lmm_loss_reml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="REML"
    )[0]


def lmm_loss_ml(params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum):
    return lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method="ML"
    )[0]


def evaluate_lmm_stats(params, X, y, area_indices, n_areas, method="REML"):
    ni = _area_counts(y, area_indices, n_areas)
    y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _compute_sufficient_stats(
        X, y, area_indices, n_areas
    )
    neg_2_ll, beta_hat = lmm_core_calc(
        params, X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum, method=method
    )
    _, _, _, XtVinvX, _ = _gls_system(params, ni, yi_sum, Xi_sum, XtX, Xty)
    # The same factor that gives β, so β and its covariance describe one estimator.
    L = gls_factor(XtVinvX)
    beta_cov = jax.scipy.linalg.cho_solve((L, True), jnp.eye(L.shape[0], dtype=L.dtype))
    return neg_2_ll, beta_hat, beta_cov


def _scaled_loss_of(loss_fn, n_obs):
    # Per-unit loss: the gradient bound then means the same for any sample size.
    def _scaled_loss(params, *loss_args):
        return loss_fn(params, *loss_args) / n_obs

    return _scaled_loss


# The host loop below must stay on the host, but its pieces are compiled once per
# shape and loss, so that repeated fits (the Box-Cox search refits for every trial
# parameter) do not re-trace the optimiser on every call.
@partial(jax.jit, static_argnames=("loss_fn", "tol", "max_iter"))
def _bfgs_run(x0, _args, loss_fn, tol, max_iter):
    return minimize(
        _scaled_loss_of(loss_fn, _args[1].shape[0]),
        x0,
        method="BFGS",
        tol=tol,
        options={"maxiter": max_iter},
        args=_args,
    )


@partial(jax.jit, static_argnames=("loss_fn",))
def _grad_norm(params, _args, loss_fn):
    _grad_fn = jax.grad(_scaled_loss_of(loss_fn, _args[1].shape[0]))
    return jnp.linalg.norm(_grad_fn(params, *_args))


@partial(jax.jit, static_argnames=("loss_fn",))
def _start_point(init_params, _args, loss_fn):
    """The caller's start, or a start on the outcome's own scale when that fits better.

    BFGS started several log units away from the optimum (the usual start on an
    outcome in hectares or currency units) takes a first step far into the flat
    region σ_u → 0 and stops there on a small gradient. The optimum moves by
    log c when y is multiplied by c, and so does this start: both variance
    components at half the variance of the least-squares residuals.
    """
    X, y, _, _, _, XtX, Xty, _ = _args
    beta_ols = jax.scipy.linalg.cho_solve((gls_factor(XtX), True), Xty)
    resid_var = jnp.mean((y - X @ beta_ols) ** 2)
    resid_var = jnp.where(resid_var > 0, resid_var, 1.0)
    data_start = jnp.full(2, 0.5 * jnp.log(0.5 * resid_var), dtype=y.dtype)
    loss_init = loss_fn(init_params, *_args)
    keep_init = jnp.isfinite(loss_init) & ~(loss_fn(data_start, *_args) < loss_init)
    return jnp.where(keep_init, init_params, data_start)


@partial(jax.jit, static_argnames=("loss_fn", "method_str", "compute_hessian"))
def _finish_fit(final_logs, _args, loss_fn, method_str, compute_hessian):
    _, beta_hat = lmm_core_calc(final_logs, *_args, method=method_str)
    fallback = 1e-6 * jnp.eye(2, dtype=final_logs.dtype)
    if compute_hessian:
        hess_val = hessian(loss_fn)(final_logs, *_args)
        # loss_fn is -2ℓ, so 2·H⁻¹ is the inverse observed information.
        cov_variance = 2.0 * jnp.linalg.inv(hess_val)
        cov_variance = jnp.where(jnp.all(jnp.isfinite(cov_variance)), cov_variance, fallback)
    else:
        cov_variance = fallback

    p = beta_hat.shape[0]
    full_hessian_inv = jnp.zeros((p + 2, p + 2), dtype=cov_variance.dtype)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_variance)
    return jnp.concatenate([beta_hat, final_logs]), full_hessian_inv


def _fit_lmm_base(
    init_params,
    X,
    y,
    area_indices,
    n_areas,
    loss_fn,
    tol,
    max_iter,
    method_str,
    compute_hessian=True,
):
    ni = _area_counts(y, area_indices, n_areas)
    y_sq_sum, yi_sum, Xi_sum, XtX, Xty = _compute_sufficient_stats(
        X, y, area_indices, n_areas
    )
    n_obs = y.shape[0]
    _args = (X, y, ni, yi_sum, Xi_sum, XtX, Xty, y_sq_sum)

    final_logs = _start_point(jnp.asarray(init_params, dtype=y.dtype), _args, loss_fn)
    for _ in range(_MAX_RESTARTS):
        result = _bfgs_run(final_logs, _args, loss_fn, tol, max_iter)
        final_logs = result.x
        # A non-finite norm fails the test, so a broken fit spends all its runs.
        converged = bool(_grad_norm(final_logs, _args, loss_fn) < _GRAD_ATOL)
        if converged:
            break

    final_params, full_hessian_inv = _finish_fit(
        final_logs, _args, loss_fn, method_str, compute_hessian
    )
    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=result.fun * n_obs,
        success=jnp.logical_or(result.success, converged),
        message=result.status,
    )


def fit_lmm_reml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100, compute_hessian=True
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_reml, tol, max_iter, "REML",
        compute_hessian=compute_hessian,
    )


def fit_lmm_ml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100, compute_hessian=True
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_ml, tol, max_iter, "ML",
        compute_hessian=compute_hessian,
    )
