"""Fay-Herriot area-level model y_i = x_iᵀβ + u_i + e_i, u_i ~ N(0, σ_u²), e_i ~ N(0, D_i).

REML and ML fits by BFGS on log σ_u with β profiled out by GLS; the whole fit is
traceable so that the area-level bootstrap can compile it and vmap it over replicates.
"""

from collections import namedtuple
from functools import partial

import jax
import jax.numpy as jnp
from jax import grad, hessian, lax
from jax.scipy.optimize import minimize

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5

OptimizationResult = namedtuple(
    "OptimizationResult", ["params", "hessian_inv", "fun", "success", "message"]
)


def _gls_terms(log_sigma, X, y, D):
    # log σ_u is clipped wherever σ_u² is formed, so that σ_u² stays within
    # [e^-20, e^20] whatever point the optimiser visits.
    sigma_u_sq = jnp.exp(2 * jnp.clip(log_sigma, -10, 10))
    p = X.shape[1]
    V_diag = sigma_u_sq + D
    V_inv_diag = 1.0 / jnp.maximum(V_diag, 1e-10)
    X_weighted = X.T * V_inv_diag
    Xt_Vinv_X = X_weighted @ X
    Xt_Vinv_y = X_weighted @ y
    # The ridge keeps collinear designs solvable; callers fit on scaled data,
    # where it is negligible against XᵀV⁻¹X.
    Xt_Vinv_X_stable = Xt_Vinv_X + 1e-8 * jnp.eye(p)
    beta_hat = jnp.linalg.solve(Xt_Vinv_X_stable, Xt_Vinv_y)
    return V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat


def _deviance_terms(log_sigma_vec, X, y, D):
    V_diag, V_inv_diag, Xt_Vinv_X_stable, beta_hat = _gls_terms(
        log_sigma_vec[0], X, y, D
    )
    residuals = y - X @ beta_hat
    log_det_V = jnp.sum(jnp.log(jnp.maximum(V_diag, 1e-10)))
    rss_weighted = jnp.sum(residuals**2 * V_inv_diag)
    return log_det_V, rss_weighted, Xt_Vinv_X_stable


def _reml_loss(log_sigma_vec, X, y, D):
    N, p = X.shape
    log_det_V, rss_weighted, Xt_Vinv_X_stable = _deviance_terms(log_sigma_vec, X, y, D)
    _sign, log_det_XtVinvX = jnp.linalg.slogdet(Xt_Vinv_X_stable)
    constant_term = (N - p) * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + log_det_XtVinvX + rss_weighted
    return 0.5 * deviance


def _ml_loss(log_sigma_vec, X, y, D):
    N = X.shape[0]
    log_det_V, rss_weighted, _ = _deviance_terms(log_sigma_vec, X, y, D)
    constant_term = N * jnp.log(2 * jnp.pi)
    deviance = constant_term + log_det_V + rss_weighted
    return 0.5 * deviance


# Compiled once per shape and loss: an eager fit would otherwise re-trace and
# re-compile the optimiser's loops on every call. Inside the bootstrap's own
# jit + vmap this inlines, so the fit stays one traceable program.
@partial(jax.jit, static_argnames=("loss_fn", "tol", "max_iter"))
def _fit_fay_herriot_base(init_params, X, y, D, loss_fn, tol, max_iter):
    init_log_sigma = init_params[-1]
    n_areas = X.shape[0]

    # Per-area loss: the gradient bound then means the same for 10 areas or 10 000.
    def _scaled_loss(log_sigma_vec, *loss_args):
        return loss_fn(log_sigma_vec, *loss_args) / n_areas

    _grad_fn = grad(_scaled_loss)

    def _grad_norm(x):
        return jnp.linalg.norm(_grad_fn(x, X, y, D))

    def _run(x):
        return minimize(
            fun=_scaled_loss,
            x0=x,
            method="BFGS",
            tol=tol,
            options={"maxiter": max_iter},
            args=(X, y, D),
        )

    result = _run(jnp.reshape(init_log_sigma, (1,)))

    # Restarts run inside the trace (no host read-back), so that under vmap each
    # replicate keeps restarting only while its own gradient is not small.
    def _stalled(state):
        x, k, _ = state
        return jnp.logical_and(_grad_norm(x) >= _GRAD_ATOL, k < _MAX_RESTARTS)

    def _restart(state):
        x, k, _ = state
        r = _run(x)
        return r.x, k + 1, r.status

    final_x, _, final_status = lax.while_loop(
        _stalled, _restart, (result.x, jnp.asarray(0), result.status)
    )

    best_log_sigma = jnp.clip(final_x[0], -10, 10)
    _, _, Xt_Vinv_X_stable, beta_hat = _gls_terms(best_log_sigma, X, y, D)
    p = X.shape[1]
    cov_beta = jnp.linalg.inv(Xt_Vinv_X_stable)

    # Curvature of the unscaled loss: its inverse is the variance of log σ_u.
    hess_sigma_val = hessian(loss_fn)(jnp.reshape(best_log_sigma, (1,)), X, y, D)
    hess_sigma_val_safe = hess_sigma_val + 1e-8 * jnp.eye(1)
    cov_sigma = jnp.linalg.inv(hess_sigma_val_safe)

    full_hessian_inv = jnp.zeros((p + 1, p + 1), dtype=cov_beta.dtype)
    full_hessian_inv = full_hessian_inv.at[:p, :p].set(cov_beta)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_sigma)

    final_params = jnp.concatenate([beta_hat, jnp.reshape(best_log_sigma, (1,))])
    _converged = _grad_norm(final_x) < _GRAD_ATOL

    return OptimizationResult(
        params=final_params,
        hessian_inv=full_hessian_inv,
        fun=_scaled_loss(final_x, X, y, D) * n_areas,
        success=jnp.logical_or(final_status == 0, _converged),
        message=final_status,
    )


def fit_fay_herriot_reml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_reml_loss, tol=tol, max_iter=max_iter
    )


def fit_fay_herriot_ml(init_params, X, y, D, tol=1e-4, max_iter=100):
    return _fit_fay_herriot_base(
        init_params, X, y, D, loss_fn=_ml_loss, tol=tol, max_iter=max_iter
    )
