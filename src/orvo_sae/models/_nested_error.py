"""The nested-error model y_ij = x_ij'beta + u_i + e_ij, u_i ~ N(0, sigma_u^2),
e_ij ~ N(0, sigma_e^2), fitted by REML or ML: the one fit of the unit-level EBLUP and,
on the transformed outcome, of the EBP.

The variance components are fitted on the outcome and covariates scaled to order one;
the GLS fixed effects and the likelihood are then evaluated on the unscaled data at
the same components, in the same compiled program.
"""

from typing import NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from orvo import ModelError

from orvo_sae.core.containers import SAEStats
from orvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from orvo_sae.kernels.transformations.boxcox import Transformation
from orvo_sae.models import _results
from orvo_sae.models._program_store import compiled_call

# Every fit refuses a non-converged variance fit with this text.
FIT_FAILED_DETAIL = (
    "The REML/ML optimizer did not converge, so the variance components are unreliable. "
    "A non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP "
    "to a synthetic regression with no borrowing of strength — worth failing on rather "
    "than reporting. Try rescaling the outcome, dropping collinear covariates, or raising max_iter."
)


class Design(NamedTuple):
    """Outcome and design, unscaled and scaled for the optimiser."""

    y_vec: np.ndarray
    X_mat_raw: np.ndarray  # (n, p): a leading column of ones with an intercept
    y_scaled: np.ndarray
    X_mat_scaled: np.ndarray
    y_std: float
    names: list  # fixed-effect terms in column order


class NestedErrorFit(NamedTuple):
    """A nested-error fit in the units of the outcome it was given (for the EBP, the
    transformed outcome, whose transformation travels in `scale`)."""

    sigma_e: float
    sigma_u: float
    beta_hat: np.ndarray
    beta_cov: np.ndarray
    beta_se: np.ndarray
    neg_2_ll: float  # -2 log-likelihood (restricted for REML) without its 2*pi term
    scale: Transformation | None = None


def _std_or_one(a: np.ndarray, axis=None):
    # A constant column is left unscaled rather than divided by zero.
    sd = np.std(a, axis=axis)
    return np.where(sd == 0, 1.0, sd)


def with_intercept(X: np.ndarray) -> np.ndarray:
    """[1, X]: the intercept column first."""
    return np.column_stack([np.ones(X.shape[0]), X])


def design(y_vec: np.ndarray, X_raw: np.ndarray, feature_names: Sequence[str], intercept: bool = True) -> Design:
    """Design matrices and the outcome scaled to order one.

    With an intercept, outcome and covariates are centred and scaled: a shift of
    either is absorbed by the intercept. Without one they are only scaled: a centred
    fit would be a model with an intercept, whose variance components belong to
    another model than the one reported. Only the scale of the outcome matters
    afterwards, since the fixed effects are recomputed on the unscaled data.
    """
    y_std = float(_std_or_one(y_vec))
    X_stds = _std_or_one(X_raw, axis=0)
    if intercept:
        y_scaled = (y_vec - y_vec.mean()) / y_std
        X_scaled = (X_raw - X_raw.mean(axis=0)) / X_stds
        return Design(
            y_vec,
            with_intercept(X_raw),
            y_scaled,
            with_intercept(X_scaled),
            y_std,
            ["Intercept", *feature_names],
        )
    return Design(y_vec, X_raw, y_vec / y_std, X_raw / X_stds, y_std, list(feature_names))


def start_values(design: Design) -> np.ndarray:
    """Both log standard deviations start at half the OLS residual spread."""
    try:
        ols_beta = np.linalg.lstsq(design.X_mat_scaled, design.y_scaled, rcond=None)[0]
        init_sigma = 0.5 * np.sqrt(np.var(design.y_scaled - design.X_mat_scaled @ ols_beta))
    except np.linalg.LinAlgError:
        init_sigma = np.nan
    if not np.isfinite(init_sigma):
        # No spread to start from: both standard deviations exp(-0.5) on the scaled problem.
        return np.array([-0.5, -0.5])
    init_log_sigma = np.log(max(init_sigma, 1e-3))
    # A NumPy array: the compiled fit takes it as it is, where building a JAX array
    # from these scalars would compile a conversion of its own.
    return np.array([init_log_sigma, init_log_sigma])


@jax.jit(static_argnames=("n_areas", "method", "tol", "max_iter"))
def _fit_program(
    init_params, X_scaled, y_scaled, X_raw, y_raw, area_indices, y_std, *, n_areas, method, tol,
    max_iter,
):
    """The variance components fitted on the scaled problem, then the GLS fixed effects
    and the likelihood on the unscaled data at the same components: one compiled
    program, read back once."""
    fitter = fit_lmm_reml if method == "REML" else fit_lmm_ml
    opt_result = fitter(
        init_params, X_scaled, y_scaled, area_indices, n_areas, tol=tol, max_iter=max_iter
    )
    # Scaling the outcome by c scales both standard deviations by c.
    sigmas = jnp.exp(opt_result.params[-2:]) * y_std
    neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
        jnp.log(sigmas), X_raw, y_raw, area_indices, n_areas, method=method
    )
    return opt_result.success, sigmas, neg_2_ll, beta_hat, beta_cov


def fit(
    design: Design,
    area_indices: np.ndarray,
    n_areas: int,
    method: str,
    tol: float,
    max_iter: int,
) -> NestedErrorFit:
    """REML or ML fit of the variance components on the scaled problem, then the GLS
    fixed effects and the likelihood on the unscaled data at the same components."""
    success, sigmas, neg_2_ll, beta_hat, beta_cov = jax.device_get(
        compiled_call(
            _fit_program,
            start_values(design),
            design.X_mat_scaled,
            design.y_scaled,
            design.X_mat_raw,
            design.y_vec,
            area_indices,
            design.y_std,
            n_areas=n_areas,
            method=method,
            # A static argument: hashable, and computable whatever real number was given.
            tol=float(tol),
            max_iter=max_iter,
        )
    )
    if not success:
        raise ModelError(title="Optimization failed", detail=FIT_FAILED_DETAIL)
    # NumPy float64 scalars (a float subclass), not Python floats: the EBP's float32
    # kernels promote a strongly typed float64 where a Python float would be demoted.
    return NestedErrorFit(
        sigmas[0], sigmas[1], beta_hat, beta_cov, np.sqrt(np.diag(beta_cov)), float(neg_2_ll)
    )


def fit_statistics(fit: NestedErrorFit, method: str, n_obs: int, n_areas: int) -> SAEStats:
    """Information criteria from the log-likelihood of the fitted criterion (restricted
    for REML), counting p fixed effects and the two variance components; the outcome's
    transformation when it has one."""
    p = len(fit.beta_hat)
    sigma_u2, sigma_e2 = fit.sigma_u**2, fit.sigma_e**2
    return _results.fit_statistics(
        method=method,
        n_obs=n_obs,
        n_areas=n_areas,
        sigma_u=fit.sigma_u,
        sigma_e=fit.sigma_e,
        neg_2_ll=fit.neg_2_ll + _results.two_pi_term(method, n_obs, p),
        n_params=p + 2,
        icc=sigma_u2 / (sigma_u2 + sigma_e2),
        scale=fit.scale,
    )
