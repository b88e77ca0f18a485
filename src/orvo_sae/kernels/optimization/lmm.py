"""Nested-error (Battese-Harter-Fuller) model y_ij = x_ijᵀβ + u_i + e_ij, u_i ~ N(0, σ_u²), e_ij ~ N(0, σ_e²).

Every fitter of this model minimises one criterion, `lmm_core_calc`: the ML or REML
-2 log-likelihood (−2ℓ, without its 2π constant) evaluated from per-area sufficient
statistics in O(m·p² + p³) whatever n, as a function of (log σ_e, log σ_u); β is the
GLS estimate `gls_step` at those components. Here BFGS with restarts, finished by
Newton steps, minimises it; the bootstraps' batched Newton refit and the Box-Cox
profile search minimise the same function.
"""

from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp
import jax.scipy.linalg

from ...core.containers import OptimizationResult
from .bfgs import bfgs_with_restarts

_GRAD_ATOL = 1e-3
_MAX_RESTARTS = 5
# Newton steps after BFGS: each squares the distance to the optimum, so three take a
# stop at a per-unit gradient of 1e-4 (up to ~1e-2 in log σ_u with few areas of many
# units) to the optimum to rounding.
_NEWTON_STEPS = 3
# A step longer than this (in log units) is no refinement of a converged point.
_MAX_NEWTON_STEP = 0.1
# Below this relative pivot the exact factor of XᵀV⁻¹X is dominated by rounding.
_PIVOT_RTOL = 1e-12
_RIDGE_RTOL = 1e-6


class VarianceComponents(NamedTuple):
    """The model's two standard deviations (not variances), in the order of the
    fitters' parameters (log σ_e, log σ_u); scalars or (B,) batches."""

    sigma_e: jax.Array
    sigma_u: jax.Array


class SufficientStats(NamedTuple):
    """Everything the criterion reads of one outcome over one design: m areas, p columns.

    `ni` (m,) unit counts (floating; 0 for an empty area), `yi_sum` (m,) and `Xi_sum`
    (m, p) per-area sums of y and of the rows of X, `XtX` (p, p), `Xty` (p,), `y_sq_sum`
    the scalar Σy². A batch of outcomes over one design holds a leading axis on
    `yi_sum`, `Xty` and `y_sq_sum` only.
    """

    ni: jax.Array
    yi_sum: jax.Array
    Xi_sum: jax.Array
    XtX: jax.Array
    Xty: jax.Array
    y_sq_sum: jax.Array


# Batch axes of `SufficientStats` for outcome replicates that share their design.
OUTCOME_AXES = SufficientStats(ni=None, yi_sum=0, Xi_sum=None, XtX=None, Xty=0, y_sq_sum=0)


def _compute_sufficient_stats(X, y, area_indices, n_areas) -> SufficientStats:
    def per_area(v):
        return jax.ops.segment_sum(v, area_indices, num_segments=n_areas)

    return SufficientStats(
        ni=per_area(jnp.ones_like(y)),
        yi_sum=per_area(y),
        Xi_sum=per_area(X),
        XtX=X.T @ X,
        Xty=X.T @ y,
        y_sq_sum=jnp.sum(y**2),
    )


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


def gls_step(XtVinvX, XtVinvy):
    """The GLS coefficients β̂ = (XᵀV⁻¹X)⁻¹ XᵀV⁻¹y and the factor they were solved with.

    XtVinvX: (p, p), XtVinvy: (p,), any V. Returns (β̂ of shape (p,), lower
    Cholesky factor L of XᵀV⁻¹X from `gls_factor`), so that callers needing
    log|XᵀV⁻¹X| or Cov(β̂) = (XᵀV⁻¹X)⁻¹ use the same factor as β̂.
    """
    L = gls_factor(XtVinvX)
    return jax.scipy.linalg.cho_solve((L, True), XtVinvy), L


def _gls_system(params, stats: SufficientStats):
    """XᵀV⁻¹X, XᵀV⁻¹y, yᵀV⁻¹y and log|V| at (log σ_e, log σ_u), with
    V_i⁻¹ = (I - w_i·11ᵀ)/σ_e², w_i = λ/(1 + n_i·λ), λ = σ_u²/σ_e²."""
    log_sigma_e, log_sigma_u = params[0], params[1]
    sigma_e2 = jnp.exp(2 * log_sigma_e)
    sigma_u2 = jnp.exp(2 * log_sigma_u)
    lam = sigma_u2 / sigma_e2
    denom = 1.0 + stats.ni * lam
    wi = lam / denom
    sqrt_wi = jnp.sqrt(wi)
    scaled_Xi_sum = stats.Xi_sum * sqrt_wi[:, None]
    XtVinvX = stats.XtX / sigma_e2 - (scaled_Xi_sum.T @ scaled_Xi_sum) / sigma_e2
    XtVinvy = stats.Xty / sigma_e2 - (scaled_Xi_sum.T @ (stats.yi_sum * sqrt_wi)) / sigma_e2
    yVinvy = stats.y_sq_sum / sigma_e2 - jnp.sum(wi * stats.yi_sum**2) / sigma_e2
    log_det_V = jnp.sum(stats.ni) * jnp.log(sigma_e2) + jnp.sum(jnp.log(denom))
    return XtVinvX, XtVinvy, yVinvy, log_det_V


def lmm_core_calc(params, stats: SufficientStats, method="REML"):
    """The criterion −2ℓ of ML or REML at params = (log σ_e, log σ_u), without its 2π constant.

    −2ℓ_ML = log|V| + (y - Xβ̂)ᵀV⁻¹(y - Xβ̂), and REML adds log|XᵀV⁻¹X|; β̂ is the GLS
    estimate at the same components. Returns (−2ℓ, β̂ (p,), the lower factor L of
    XᵀV⁻¹X that β̂ was solved with).
    """
    if method not in ("ML", "REML"):
        raise ValueError(f"method must be 'REML' or 'ML', got {method!r}")
    XtVinvX, XtVinvy, yVinvy, log_det_V = _gls_system(params, stats)
    beta_hat, L = gls_step(XtVinvX, XtVinvy)
    # (y - Xβ̂)ᵀV⁻¹(y - Xβ̂) without forming a residual of length n.
    rss = yVinvy - 2.0 * (beta_hat @ XtVinvy) + beta_hat @ XtVinvX @ beta_hat
    if method == "REML":
        log_det_XtVinvX = 2.0 * jnp.sum(jnp.log(jnp.diagonal(L)))
        return log_det_V + log_det_XtVinvX + rss, beta_hat, L
    return log_det_V + rss, beta_hat, L


def lmm_loss_reml(params, stats: SufficientStats):
    return lmm_core_calc(params, stats, method="REML")[0]


def lmm_loss_ml(params, stats: SufficientStats):
    return lmm_core_calc(params, stats, method="ML")[0]


@partial(jax.jit, static_argnames=("n_areas", "method"))
def evaluate_lmm_stats(params, X, y, area_indices, n_areas, method="REML"):
    stats = _compute_sufficient_stats(X, y, area_indices, n_areas)
    neg_2_ll, beta_hat, L = lmm_core_calc(params, stats, method=method)
    # The same factor that gives β, so β and its covariance describe one estimator.
    beta_cov = jax.scipy.linalg.cho_solve((L, True), jnp.eye(L.shape[0], dtype=L.dtype))
    return neg_2_ll, beta_hat, beta_cov


def _start_point(init_params, X, y, stats: SufficientStats, loss_fn):
    """The caller's start, or a start on the outcome's own scale when that fits better.

    BFGS started several log units away from the optimum (the usual start on an
    outcome in hectares or currency units) takes a first step far into the flat
    region σ_u → 0 and stops there on a small gradient. The optimum moves by
    log c when y is multiplied by c, and so does this start: both variance
    components at half the variance of the least-squares residuals.
    """
    beta_ols = jax.scipy.linalg.cho_solve((gls_factor(stats.XtX), True), stats.Xty)
    resid_var = jnp.mean((y - X @ beta_ols) ** 2)
    resid_var = jnp.where(resid_var > 0, resid_var, 1.0)
    data_start = jnp.full(2, 0.5 * jnp.log(0.5 * resid_var), dtype=y.dtype)
    loss_init = loss_fn(init_params, stats)
    keep_init = jnp.isfinite(loss_init) & ~(loss_fn(data_start, stats) < loss_init)
    return jnp.where(keep_init, init_params, data_start)


def _newton_refinement(log_sigmas, stats: SufficientStats, loss_fn):
    """Newton steps on -2ℓ from where BFGS stopped; the point and the Hessian of the last step.

    BFGS stops at a per-unit gradient of `tol`, which leaves σ_u off by ~1e-5 relative on
    a few hundred units and by more with few areas of many units. A much tighter `tol` is
    no cure: BFGS then ends where rounding decides its line search, and the same data in
    another row order come out different at ~1e-11. Newton's steps converge quadratically
    from the BFGS point, as a smooth function of the data. A step is taken only where the
    curvature is positive definite and the step is short.
    """

    def gradient(t):
        g = jax.grad(loss_fn)(t, stats)
        return g, g

    hessian_and_gradient = jax.jacfwd(gradient, has_aux=True)

    def newton_step(_, state):
        t, _ = state
        H, g = hessian_and_gradient(t)
        step = jnp.linalg.solve(H, g)
        (a, b), (_, d) = H
        # A NaN step fails the comparison and leaves the point where it is.
        keep = (a > 0) & (a * d - b * b > 0) & (jnp.max(jnp.abs(step)) <= _MAX_NEWTON_STEP)
        return jnp.where(keep, t - step, t), H

    no_hessian_yet = jnp.zeros((2, 2), dtype=log_sigmas.dtype)
    return jax.lax.fori_loop(0, _NEWTON_STEPS, newton_step, (log_sigmas, no_hessian_yet))


def _variance_covariance(hess_val):
    # The loss is -2ℓ, so 2·H⁻¹ is the inverse observed information.
    cov_variance = 2.0 * jnp.linalg.inv(hess_val)
    fallback = 1e-6 * jnp.eye(2, dtype=cov_variance.dtype)
    return jnp.where(jnp.all(jnp.isfinite(cov_variance)), cov_variance, fallback)


# The whole fit is one compiled program per shape, loss and option set: statistics,
# start, runs, coefficients and covariance, with nothing read back to the host in
# between, so that the persistent cache covers it and repeated fits (the Box-Cox
# search refits for every trial parameter) neither re-trace nor re-compile.
@partial(
    jax.jit,
    static_argnames=("n_areas", "loss_fn", "tol", "max_iter", "compute_hessian"),
)
def _fit_lmm_base(
    init_params,
    X,
    y,
    area_indices,
    n_areas,
    loss_fn,
    tol,
    max_iter,
    compute_hessian=True,
):
    stats = _compute_sufficient_stats(X, y, area_indices, n_areas)
    n_obs = y.shape[0]

    def _scaled_loss(params, stats):
        # Per-unit loss: the gradient bound then means the same for any sample size.
        return loss_fn(params, stats) / n_obs

    start = _start_point(jnp.asarray(init_params, dtype=y.dtype), X, y, stats, loss_fn)
    runs = bfgs_with_restarts(
        _scaled_loss, start, (stats,), tol=tol, max_iter=max_iter, max_runs=_MAX_RESTARTS, grad_atol=_GRAD_ATOL
    )
    final_logs, hess_val = _newton_refinement(runs.x, stats, loss_fn)

    # β̂ is the GLS estimate at the components whichever criterion chose them.
    _, beta_hat, _ = lmm_core_calc(final_logs, stats)
    if compute_hessian:
        cov_variance = _variance_covariance(hess_val)
    else:
        cov_variance = 1e-6 * jnp.eye(2, dtype=final_logs.dtype)
    p = beta_hat.shape[0]
    full_hessian_inv = jnp.zeros((p + 2, p + 2), dtype=cov_variance.dtype)
    full_hessian_inv = full_hessian_inv.at[p:, p:].set(cov_variance)
    return OptimizationResult(
        params=jnp.concatenate([beta_hat, final_logs]),
        hessian_inv=full_hessian_inv,
        fun=loss_fn(final_logs, stats),
        success=runs.success,
        message=runs.status,
    )


def fit_lmm_reml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100, compute_hessian=True
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_reml, tol, max_iter,
        compute_hessian=compute_hessian,
    )


def fit_lmm_ml(
    init_params, X, y, area_indices, n_areas, tol=1e-4, max_iter=100, compute_hessian=True
):
    return _fit_lmm_base(
        init_params, X, y, area_indices, n_areas, lmm_loss_ml, tol, max_iter,
        compute_hessian=compute_hessian,
    )
