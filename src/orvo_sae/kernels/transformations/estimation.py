"""Box-Cox parameter of the nested-error model by profile REML.

λ̂ maximises ℓ_R(λ) = ℓ_REML(z_λ) − n·log s_λ + (λ − 1)·Σ log y, where z_λ is the
Box-Cox transformed outcome standardised by its mean and standard deviation s_λ;
the last two terms carry the likelihood back to the scale of y.
"""

import math
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from ...core.utils import plain_call
from ..optimization.lmm import fit_lmm_reml
from .boxcox import boxcox_log_jacobian, boxcox_transform

# Score of a trial parameter whose REML fit failed or whose profile is not
# finite: far worse than any real profile value, so the search moves away
# without stopping.
_FAILED_FIT_PENALTY = 1e12


@partial(jax.jit, static_argnames=("n_areas", "tol", "max_iter"))
def boxcox_profile(lmbda, X_mat, y_raw, area_indices, *, n_areas, tol, max_iter):
    """(whether the REML fit converged, ℓ_R(λ)) at one trial parameter."""
    y_trans = boxcox_transform(y_raw, lmbda)
    yt_mean = jnp.mean(y_trans)
    yt_std = jnp.std(y_trans)
    # A (near) constant transform is left unscaled and adds no
    # standardisation term, instead of dividing by zero.
    yt_std_safe = jnp.where(yt_std > 1e-09, yt_std, 1.0)
    y_trans_scaled = (y_trans - yt_mean) / yt_std_safe

    opt_result = fit_lmm_reml(
        jnp.array([-0.5, -0.5]),
        X_mat,
        y_trans_scaled,
        area_indices,
        n_areas,
        tol=tol,
        max_iter=max_iter,
        compute_hessian=False,
    )
    ll_scaled = -0.5 * opt_result.fun
    ll_unscaled = ll_scaled - y_raw.shape[0] * jnp.log(yt_std_safe)
    return opt_result.success, ll_unscaled + boxcox_log_jacobian(y_raw, lmbda)


def estimate_boxcox_lambda(
    X_mat, y_raw, area_indices, n_areas, interval=(-2.0, 2.0), tol=0.0001, max_iter=100, run_program=plain_call
):
    """λ̂ by a bounded scalar search; each trial parameter is one compiled program,
    run as `run_program(program, *arrays, **static)` (the models keep it across
    processes)."""
    # Imported here so that SciPy is only needed when λ is estimated.
    from scipy.optimize import minimize_scalar

    X_mat = np.asarray(X_mat)
    y_raw = np.asarray(y_raw)
    area_indices = np.asarray(area_indices)

    def neg_profile_loglike(lmbda):
        success, profile = run_program(
            boxcox_profile, np.float64(lmbda), X_mat, y_raw, area_indices, n_areas=int(n_areas), tol=float(tol),
            max_iter=int(max_iter),
        )
        if not bool(success):
            return _FAILED_FIT_PENALTY
        profile_ll = float(profile)
        # A criterion that is not finite (an infinite log-determinant, say) is no
        # optimum, whatever the fit reported; unguarded, -inf would win the search.
        if not math.isfinite(profile_ll):
            return _FAILED_FIT_PENALTY
        return -profile_ll

    result = minimize_scalar(
        neg_profile_loglike,
        bounds=interval,
        method="bounded",
        options={"xatol": 0.001},
    )
    return float(result.x)
