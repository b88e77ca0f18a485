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

from ...core.utils import _plain_call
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
    X_mat, y_raw, area_indices, n_areas, interval=(-2.0, 2.0), tol=0.0001, max_iter=100, run_program=_plain_call
):
    """λ̂ by a bounded scalar search; each trial parameter is one compiled program,
    run as `run_program(program, *arrays, **static)` (the models keep it across
    processes)."""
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

    if len(interval) != 2:
        raise ValueError("bounds must have two elements.")
    lower, upper = (float(bound) for bound in interval)
    if not (math.isfinite(lower) and math.isfinite(upper)):
        raise ValueError("Optimization bounds must be finite scalars.")
    if lower > upper:
        raise ValueError("The lower bound exceeds the upper bound.")
    return bounded_minimum(neg_profile_loglike, lower, upper, xatol=0.001)


def bounded_minimum(f, lower, upper, xatol, max_evals=500):
    """The minimiser of `f` on [`lower`, `upper`] by Brent's method (golden sections,
    and parabolic steps where the parabola through the last three points is
    trusted), to `xatol`; at most `max_evals` evaluations. Written out here because
    SciPy's optimisers cost a new process a third of a second to import."""
    sqrt_eps = math.sqrt(2.2e-16)
    golden_mean = 0.5 * (3.0 - math.sqrt(5.0))
    a, b = lower, upper
    # x the best point so far, w the second best, v the previous w.
    v = w = x = a + golden_mean * (b - a)
    fv = fw = fx = f(x)
    n_evals = 1
    d = e = 0.0
    xm = 0.5 * (a + b)
    tol1 = sqrt_eps * abs(x) + xatol / 3.0
    tol2 = 2.0 * tol1
    while abs(x - xm) > tol2 - 0.5 * (b - a):
        golden = True
        if abs(e) > tol1:
            golden = False
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q = 2.0 * (q - r)
            if q > 0.0:
                p = -p
            q = abs(q)
            r, e = e, d
            if abs(p) < abs(0.5 * q * r) and q * (a - x) < p < q * (b - x):
                d = (p + 0.0) / q
                u = x + d
                # Not too close to the ends of the interval.
                if (u - a) < tol2 or (b - u) < tol2:
                    d = tol1 * (1.0 if xm >= x else -1.0)
            else:
                golden = True
        if golden:
            e = (a - x) if x >= xm else (b - x)
            d = golden_mean * e
        # Never a step shorter than the tolerance.
        u = x + (1.0 if d >= 0 else -1.0) * max(abs(d), tol1)
        fu = f(u)
        n_evals += 1
        if fu <= fx:
            if u >= x:
                a = x
            else:
                b = x
            v, fv = w, fw
            w, fw = x, fx
            x, fx = u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or w == x:
                v, fv = w, fw
                w, fw = u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu
        xm = 0.5 * (a + b)
        tol1 = sqrt_eps * abs(x) + xatol / 3.0
        tol2 = 2.0 * tol1
        if n_evals >= max_evals:
            break
    return float(x)
