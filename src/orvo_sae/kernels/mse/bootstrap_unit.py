"""Parametric-bootstrap MSE of the unit-level EBLUP and of the EBP indicators.

Nested-error model y_ij = x_ij'beta + u_i + e_ij. Every replicate redraws the
outcome from the fitted model, refits (sigma_e, sigma_u, beta) by a batched
Newton REML on sufficient statistics, and scores its predictor against the
replicate's own truth; the MSE is the mean squared error over replicates.
"""

import logging
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np
from jax.scipy.linalg import cho_solve

from ...core.enumerations import Indicator
from ...core.options import INDICATOR, _option_key
# The batch loop, its key layout and its progress labels are shared with the area bootstrap.
from ...core.utils import DEFAULT_PROGRESS_MSG, _mean_over_replicates, _replicate_keys  # noqa: F401
from ..optimization.lmm import gls_factor
from ..simulations import native
from ..simulations.ebp_monte_carlo import (
    average_indicators,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    is_native_indicator,
    simulate_ebp_padded,
)

log = logging.getLogger(__name__)

INDICATOR_REGISTRY = {
    str(member): fn
    for member, fn in (
        (Indicator.MEAN, calc_mean),
        (Indicator.MEDIAN, calc_median),
        (Indicator.POVERTY_HEADCOUNT, calc_headcount),
        (Indicator.POVERTY_GAP, calc_poverty_gap),
        (Indicator.POVERTY_SEVERITY, calc_poverty_severity),
        (Indicator.GINI, calc_gini),
        (Indicator.QSR, calc_qsr),
    )
}

_BOOTSTRAP_BATCH_CAP = 100
_BOOTSTRAP_BYTES_BUDGET = 67108864


# ---------------------------------------------------------------------------
# Budget and design statistics
# ---------------------------------------------------------------------------


def _bootstrap_batch_size(n_areas: int, max_n: int, n_reps: int, n_mc: int = 1) -> int:
    """Replicates per batch: at most `n_reps`, the cap, and what fits the byte budget."""
    # 8 bytes per padded cell, one padded layout per Monte Carlo population.
    per_rep = max(n_areas * max_n * 8 * max(n_mc, 1), 1)
    fits = max(1, _BOOTSTRAP_BYTES_BUDGET // per_rep)
    return max(1, int(min(n_reps, _BOOTSTRAP_BATCH_CAP, fits)))


def precompute_design_stats(X_smp_padded, mask_smp):
    """Outcome-free sample statistics shared by every replicate: (X'X, per-area sum of x, n_i)."""
    X_masked = X_smp_padded * mask_smp[:, :, None]
    Xt_X = jnp.einsum("ijk,ijl->kl", X_masked, X_smp_padded)
    sum_X = jnp.sum(X_masked, axis=1)
    n_i = jnp.sum(mask_smp, axis=1)
    return Xt_X, sum_X, n_i


def _standardise_sample(batch_y_smp, mask_smp, center: bool):
    """Per-replicate centring and scaling of the sample outcome over the real units.

    Returns (standardised outcome, centre, divisor); the divisor is the one
    actually applied, so that estimates go back to the outcome scale exactly.
    """
    n_total = jnp.sum(mask_smp)
    y_sums = jnp.sum(batch_y_smp * mask_smp, axis=(1, 2))
    y_means = y_sums / n_total if center else jnp.zeros_like(y_sums)
    y_sq_sums = jnp.sum(batch_y_smp**2 * mask_smp, axis=(1, 2))
    y_stds = jnp.sqrt(jnp.maximum(y_sq_sums / n_total - y_means**2, 1e-10))
    y_scale = y_stds + 1e-06
    batch_y_smp_s = (batch_y_smp - y_means[:, None, None]) / y_scale[:, None, None] * mask_smp
    return batch_y_smp_s, y_means, y_scale


def _refit_replicates(
    batch_y_smp, X_smp_padded, mask_smp, Xt_X_const, sum_X_const, n_i_const, p, center, sigma_u, sigma_e
):
    """REML refit of every replicate on its standardised outcome; estimates on the outcome scale.

    Each refit starts from the (sigma_e, sigma_u) that generated the replicates,
    carried to the replicate's standardised scale: its optimum lies within
    sampling error of them, whatever the intra-class correlation.
    """
    batch_y_smp_s, y_means, y_scale = _standardise_sample(batch_y_smp, mask_smp, center)
    batch_Xt_y = jnp.einsum("ijk,bij->bk", X_smp_padded, batch_y_smp_s)
    batch_sum_y = jnp.sum(batch_y_smp_s, axis=2)
    batch_y_sq_s = jnp.sum(batch_y_smp_s**2, axis=(1, 2))
    # Far out in the sigma_u -> 0 tail the criterion is flat to rounding, and a
    # start there could not tell an optimum at the edge from one inside.
    sigma_start = jnp.stack([sigma_e, jnp.maximum(sigma_u, _START_MIN_AREA_TO_UNIT * sigma_e)])
    init_params = jnp.log(sigma_start[None, :] / y_scale[:, None])
    beta_s, sig_e_s, sig_u_s = fit_lmm_reml_newton_batched(
        init_params,
        batch_Xt_y,
        Xt_X_const,
        sum_X_const,
        batch_sum_y,
        batch_y_sq_s,
        mask_smp,
        n_i_const,
        p,
    )
    beta_boot = beta_s * y_scale[:, None]
    if center:
        beta_boot = beta_boot.at[:, 0].add(y_means)
    return beta_boot, sig_e_s * y_scale, sig_u_s * y_scale


# ---------------------------------------------------------------------------
# Batched Newton REML
# ---------------------------------------------------------------------------

# From the generating parameters a replicate converges in four to eight steps,
# at the sigma_u -> 0 edge in up to a dozen (see `_TAIL_STRETCH`); the cap only
# bounds a pathological batch.
_NEWTON_MAX_STEPS = 40
# Newton decrement -g'd: the predicted decrease of the criterion (log-likelihood units).
_NEWTON_DECREMENT_TOL = 1e-10
_NEWTON_MAX_LOG_STEP = 1.0
_LINE_SEARCH_HALVINGS = 10
_TAIL_STRETCH = 8.0
_ARMIJO_SLOPE = 1e-4
# On the standardised scale: the edge sigma_u -> 0 is reached to within e^-40 of
# the outcome variance, and no overflow above.
_LOG_SIGMA_BOUNDS = (-20.0, 10.0)
_START_MIN_AREA_TO_UNIT = 1e-2


def fit_lmm_reml_newton_batched(
    init_params, Xt_y, Xt_X, sum_X, sum_y, y_sq_sum, mask, n_i, p, max_iter=_NEWTON_MAX_STEPS
):
    """REML fit of a batch of outcome replicates sharing one design.

    Newton steps on theta = (log sigma_e, log sigma_u), then GLS coefficients at
    the final theta. The criterion is not convex in theta, so the Hessian's
    eigenvalues are taken by absolute value (negative curvature becomes descent),
    a step is capped at one log unit and halved until the criterion decreases.
    A replicate stops once its Newton decrement is below tolerance at a positive
    semi-definite Hessian (after taking that last step), or when no halved step
    decreases the criterion; the loop ends when all have stopped, after at most
    `max_iter` steps. Traced inside the callers' jit.
    Returns (betas (B, p), sigma_e (B,), sigma_u (B,)).
    """
    def _gls_system(theta, Xt_y_i, Xt_X_i, sum_X_i, sum_y_i, n_i_counts):
        # Block inverse of V_i = s_e^2 I + s_u^2 11' applied through per-area sums.
        var_e = jnp.exp(jnp.clip(theta[0], *_LOG_SIGMA_BOUNDS)) ** 2
        var_u = jnp.exp(jnp.clip(theta[1], *_LOG_SIGMA_BOUNDS)) ** 2
        denom = var_e + n_i_counts * var_u
        # No additive guard: the clip keeps var_e * denom above 1e-35, and y'V^-1 y
        # subtracts factor-weighted terms up to 1/var_e times larger than itself,
        # so a guard of 1e-10 would shift the optimum at high intra-class correlation.
        factor = var_u / (var_e * denom)
        term_y = jnp.einsum("i,ij,i->j", factor, sum_X_i, sum_y_i)
        Xt_Vinv_y = Xt_y_i / var_e - term_y
        term_X = jnp.einsum("i,ij,ik->jk", factor, sum_X_i, sum_X_i)
        # Exact GLS, as in the fitter whose estimates the replicates mimic; a ridge
        # only where the factorisation breaks down (collinear or empty columns).
        L = (gls_factor(Xt_X_i / var_e - term_X), True)
        return var_e, denom, factor, Xt_Vinv_y, L

    def single_nll(theta, Xt_y_i, Xt_X_i, sum_X_i, sum_y_i, n_i_counts, y_sq_sum_i):
        var_e, denom, factor, Xt_Vinv_y, L = _gls_system(theta, Xt_y_i, Xt_X_i, sum_X_i, sum_y_i, n_i_counts)
        valid_mask = n_i_counts > 0
        log_det_V = jnp.sum(jnp.where(valid_mask, (n_i_counts - 1.0) * jnp.log(var_e) + jnp.log(denom), 0.0))
        log_det_XtVinvX = 2.0 * jnp.sum(jnp.log(jnp.diag(L[0])))
        yPy = y_sq_sum_i / var_e - jnp.sum(factor * sum_y_i**2)
        rss = yPy - Xt_Vinv_y @ cho_solve(L, Xt_Vinv_y)
        return 0.5 * (log_det_V + log_det_XtVinvX + rss)

    def value_grad_hess(theta, *stats):
        def grad_with_value(t):
            value, grad = jax.value_and_grad(single_nll)(t, *stats)
            return grad, (value, grad)

        hess, (value, grad) = jax.jacfwd(grad_with_value, has_aux=True)(theta)
        return value, grad, hess

    def get_beta(theta, Xt_y_i, Xt_X_i, sum_X_i, sum_y_i, n_i_c):
        _, _, _, Xt_Vinv_y, L = _gls_system(theta, Xt_y_i, Xt_X_i, sum_X_i, sum_y_i, n_i_c)
        return cho_solve(L, Xt_Vinv_y)

    # Per replicate: theta, X'y, sum of y per area and sum of y^2; the design
    # statistics are shared by the whole batch.
    in_axes = (0, 0, None, None, 0, None, 0)
    batch_nll = jax.vmap(single_nll, in_axes=in_axes)
    batch_value_grad_hess = jax.vmap(value_grad_hess, in_axes=in_axes)
    args = (Xt_y, Xt_X, sum_X, sum_y, n_i, y_sq_sum)

    def descent_direction(g, H):
        lam, Q = jnp.linalg.eigh(H)
        lam_abs = jnp.abs(lam)
        # The floor keeps a flat direction finite; the cap below bounds its step.
        lam_abs = jnp.maximum(lam_abs, 1e-12 * (1.0 + jnp.max(lam_abs, axis=1, keepdims=True)))
        delta = -jnp.einsum("bij,bj->bi", Q, jnp.einsum("bji,bj->bi", Q, g) / lam_abs)
        largest = jnp.max(jnp.abs(delta), axis=1, keepdims=True)
        delta = delta * (_NEWTON_MAX_LOG_STEP / jnp.maximum(largest, _NEWTON_MAX_LOG_STEP))
        return delta, lam[:, 0]

    def step_length(theta, f, delta, slope, active):
        # Armijo backtracking; the slack admits the last, tiny Newton steps whose
        # decrease is below the rounding of the criterion itself.
        slack = 1e-12 * (1.0 + jnp.abs(f))

        def decreases(alpha, f_trial):
            return f_trial <= f + _ARMIJO_SLOPE * alpha * slope + slack

        # The stretched step wins only where the criterion keeps falling far past
        # the Newton step: the sigma_u -> 0 tail, where Newton on log sigma_u
        # advances half a log unit a step and would need some 25 steps.
        f_newton = batch_nll(theta + delta, *args)
        f_stretch = batch_nll(theta + _TAIL_STRETCH * delta, *args)
        stretch = decreases(_TAIL_STRETCH, f_stretch) & (f_stretch < f_newton - slack)

        def untried(state):
            k, _, done = state
            return (k < _LINE_SEARCH_HALVINGS) & jnp.any(~done)

        def halve(state):
            k, alpha, done = state
            alpha = jnp.where(done, alpha, 0.5 * alpha)
            done = done | decreases(alpha, batch_nll(theta + alpha[:, None] * delta, *args))
            return k + 1, alpha, done

        start = (0, jnp.ones_like(f), ~active | stretch | decreases(1.0, f_newton))
        _, alpha, done = jax.lax.while_loop(untried, halve, start)
        return jnp.where(stretch, _TAIL_STRETCH, alpha), (done | stretch) & active

    def unfinished(state):
        k, _, active = state
        return (k < max_iter) & jnp.any(active)

    def newton_step(state):
        k, curr_params, active = state
        f, g, H = batch_value_grad_hess(curr_params, *args)
        delta, lam_min = descent_direction(g, H)
        slope = jnp.sum(g * delta, axis=1)
        alpha, accepted = step_length(curr_params, f, delta, slope, active)
        new_params = jnp.where(accepted[:, None], curr_params + alpha[:, None] * delta, curr_params)
        # At a negative eigenvalue a small decrement is a saddle or the sigma_u -> 0
        # tail seen from the side of an interior optimum: keep stepping.
        converged = (-slope <= _NEWTON_DECREMENT_TOL) & (lam_min >= 0.0)
        return k + 1, new_params, accepted & ~converged

    running = jnp.ones(init_params.shape[0], dtype=bool)
    _, final_params, _ = jax.lax.while_loop(unfinished, newton_step, (0, init_params, running))
    sigma_e = jnp.exp(final_params[:, 0])
    sigma_u = jnp.exp(final_params[:, 1])
    final_betas = jax.vmap(get_beta, in_axes=in_axes[:6])(final_params, *args[:5])
    return final_betas, sigma_e, sigma_u


# ---------------------------------------------------------------------------
# EBLUP (Battese-Harter-Fuller) bootstrap
# ---------------------------------------------------------------------------


@partial(jax.jit, static_argnames=("p", "has_intercept"))
def _run_bootstrap_bhf_batch(
    keys,
    X_smp_padded,
    mask_smp,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    Xt_X_const,
    sum_X_const,
    n_i_const,
    p,
    infinite_pop,
    has_intercept=True,
):
    """Squared errors (B, n_pop) of the EBLUP of every replicate in one batch."""
    n_pop_areas = X_pop_means.shape[0]
    n_smp_areas, max_n_smp = X_smp_padded.shape[:2]
    fixed_part = jnp.einsum("ij,j->i", X_pop_means, beta_hat)
    pred_smp = jnp.einsum("ijk,k->ij", X_smp_padded, beta_hat)
    n_i_pop_aligned = jnp.zeros(n_pop_areas).at[smp_area_idx_in_pop].set(n_i_const)
    n_safe = jnp.maximum(n_i_const, 1.0)
    X_bar_s = sum_X_const / n_safe[:, None]

    def gen_data_bhf(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = jax.random.normal(k_gen_u, (n_pop_areas,)) * sigma_u
        k_e_smp, k_e_rest = jax.random.split(k_gen_e)
        e_smp = jax.random.normal(k_e_smp, (n_smp_areas, max_n_smp)) * sigma_e
        u_smp_star = u_star[smp_area_idx_in_pop]
        y_smp = pred_smp + u_smp_star[:, None] + e_smp

        e_bar_smp = jnp.sum(e_smp * mask_smp, axis=1) / n_safe
        e_bar_smp_pop = jnp.zeros(n_pop_areas).at[smp_area_idx_in_pop].set(e_bar_smp)
        N_minus_n = jnp.maximum(N_i - n_i_pop_aligned, 0.0)
        # The non-sampled units enter only through their mean, drawn directly.
        sigma_rest = sigma_e / jnp.sqrt(jnp.maximum(N_minus_n, 1e-06))
        e_bar_rest = jax.random.normal(k_e_rest, (n_pop_areas,)) * sigma_rest
        e_bar_rest = jnp.where(N_minus_n > 0, e_bar_rest, 0.0)
        f_i = n_i_pop_aligned / jnp.maximum(N_i, 1.0)

        infinite_mean = fixed_part + u_star
        finite_mean = infinite_mean + (f_i * e_bar_smp_pop + (1.0 - f_i) * e_bar_rest)
        true_mean = jnp.where(infinite_pop, infinite_mean, finite_mean)
        return true_mean, y_smp

    def calc_eblup(i_y_smp, i_beta, i_su, i_se):
        y_bar_s = jnp.sum(i_y_smp * mask_smp, axis=1) / n_safe
        resid_s = y_bar_s - X_bar_s @ i_beta
        gamma_i = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat_pop = jnp.zeros(n_pop_areas).at[smp_area_idx_in_pop].set(gamma_i * resid_s)
        return X_pop_means @ i_beta + u_hat_pop

    batch_true_means, batch_y_smp = jax.vmap(gen_data_bhf)(keys)
    beta_boot, sig_e_boot, sig_u_boot = _refit_replicates(
        batch_y_smp, X_smp_padded, mask_smp, Xt_X_const, sum_X_const, n_i_const, p, has_intercept, sigma_u, sigma_e
    )
    batch_eblups = jax.vmap(calc_eblup)(batch_y_smp, beta_boot, sig_u_boot, sig_e_boot)
    return (batch_eblups - batch_true_means) ** 2


def mse_bootstrap_bhf(
    rng_key,
    n_reps,
    X_smp_padded,
    mask_smp,
    X_pop_means,
    N_i,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    batch_size=None,
    progress_bar=True,
    has_intercept=True,
) -> jax.Array:
    """Parametric-bootstrap MSE of the BHF EBLUP of every population area mean.

    The truth is the finite-population mean when `N_i` carries real counts,
    and xbar'beta + u otherwise (all `N_i` at most 1).
    """
    p = X_smp_padded.shape[-1]
    if batch_size is None:
        batch_size = _bootstrap_batch_size(mask_smp.shape[0], mask_smp.shape[1], n_reps)
    n_pop_areas = X_pop_means.shape[0]
    infinite_pop = jnp.max(N_i) <= 1.0
    if infinite_pop:
        log.info("BHF Bootstrap: Using Infinite Population Assumption.")
    else:
        log.info("BHF Bootstrap: Using Finite Population Correction.")

    log.info("Pre-computing constant design statistics (BHF)...")
    Xt_X_const, sum_X_const, n_i_const = precompute_design_stats(X_smp_padded, mask_smp)

    def batch_fn(batch_keys):
        return _run_bootstrap_bhf_batch(
            batch_keys,
            X_smp_padded,
            mask_smp,
            X_pop_means,
            N_i,
            smp_area_idx_in_pop,
            beta_hat,
            sigma_u,
            sigma_e,
            Xt_X_const,
            sum_X_const,
            n_i_const,
            p,
            infinite_pop=infinite_pop,
            has_intercept=has_intercept,
        )

    return _mean_over_replicates(batch_fn, rng_key, n_reps, batch_size, (n_pop_areas,), progress_bar)


# ---------------------------------------------------------------------------
# EBP bootstrap
# ---------------------------------------------------------------------------


def _resolve_indicators(indicators):
    """Indicator items to (functions, result names), in request order.

    Two different functions may not share one result name: the second would
    silently overwrite the first one's MSE.
    """
    resolved_fns, resolved_names = [], []
    for ind in indicators:
        if callable(ind):
            fn = ind
            name = getattr(ind, "__name__", None)
            if name is None:
                name = f"custom_{len(resolved_names)}"
        else:
            text = str(ind)
            name = INDICATOR.get(_option_key(text), text)
            if name not in INDICATOR_REGISTRY:
                log.warning("Skipping unknown indicator: " + name)
                continue
            fn = INDICATOR_REGISTRY[name]
        for prev_fn, prev_name in zip(resolved_fns, resolved_names):
            if prev_name == name and prev_fn is not fn:
                raise ValueError(
                    f"Two different indicator functions share the name {name!r}; "
                    "give each indicator a distinct __name__."
                )
        resolved_fns.append(fn)
        resolved_names.append(name)
    return resolved_fns, resolved_names


def _population_buckets(X_pop_padded, mask_pop, pop_buckets):
    """(simulation buckets, truth buckets, number of population areas).

    Without buckets the whole padded population is the one bucket. With them
    the full layout is read only for areas in no bucket: their estimate stays
    0.0 but their truth counts. It may be left out (None) when the buckets
    cover every population area.
    """
    if pop_buckets is None:
        if X_pop_padded is None or mask_pop is None:
            raise ValueError("X_pop_padded and mask_pop are needed when no pop_buckets are given")
        n_pop = X_pop_padded.shape[0]
        whole = ((jnp.arange(n_pop), X_pop_padded, mask_pop),)
        return whole, whole, n_pop
    buckets = tuple((jnp.asarray(idx), X, mask) for idx, X, mask in pop_buckets)
    covered = np.concatenate([np.asarray(idx).ravel() for idx, _, _ in buckets] + [np.zeros(0, int)])
    if X_pop_padded is None or mask_pop is None:
        if not np.array_equal(np.sort(covered), np.arange(covered.size)):
            raise ValueError(
                "pop_buckets must hold every population area exactly once when X_pop_padded or mask_pop "
                "is None; pass the full padded population to score areas left out of the buckets"
            )
        return buckets, buckets, int(covered.size)
    n_pop = X_pop_padded.shape[0]
    missing = np.setdiff1d(np.arange(n_pop), covered)
    if missing.size == 0:
        return buckets, buckets, n_pop
    left_out = (jnp.asarray(missing), X_pop_padded[missing], mask_pop[missing])
    return buckets, buckets + (left_out,), n_pop


def _ebp_bytes_per_replicate(n_smp, max_n, p, n_pop, n_indicators, n_mc) -> int:
    """Bytes one replicate of the EBP batch holds while the simulation and the
    truth stay in the kernel.

    The compiled batch holds about five sample-sized float64 arrays per
    replicate (its draws, outcome, standardised and residual copies) and a
    dozen population-area vectors (effects, shrinkage, estimates, truths,
    errors); the refit adds its per-area sums. The kernel adds one sum per
    indicator and work item (an area, or a run of at least 8 draws of a large
    one). Rounded up to keep a margin.
    """
    sample = 6 * n_smp * max_n
    refit = 2 * n_smp * p
    areas = (3 * n_indicators + 8) * n_pop
    kernel_sums = n_indicators * n_pop * (1 + -(-n_mc // 8))
    return 8 * (sample + refit + areas + kernel_sums)


def _ebp_batch_size(n_reps, n_smp, max_n, p, n_pop, n_indicators, n_mc) -> int:
    """Replicates per batch of the EBP bootstrap with built-in indicators: as
    many as the budget and the cap allow, then evened out over the batches so
    that the last one is never mostly padding."""
    per_rep = max(_ebp_bytes_per_replicate(n_smp, max_n, p, n_pop, n_indicators, n_mc), 1)
    most = max(1, min(n_reps, _BOOTSTRAP_BATCH_CAP, _BOOTSTRAP_BYTES_BUDGET // per_rep))
    n_batches = -(-n_reps // most)
    return -(-n_reps // n_batches)


@partial(jax.jit, static_argnames=("n_mc", "p", "indicator_fns", "transformation", "n_pop"))
def _run_bootstrap_ebp_batch(
    keys,
    n_mc,
    X_smp_padded,
    mask_smp,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    Xt_X_const,
    sum_X_const,
    n_i_const,
    p,
    indicator_fns,
    transformation,
    sim_buckets,
    truth_buckets,
    n_pop,
):
    """Squared errors (B, n_indicators, n_pop) of the EBP of every replicate in one batch.

    Key row 0 of a replicate draws its population census, bucket by bucket,
    from the fitted model; its sample is the leading units of the sampled
    areas in that census. Key row 2 drives its Monte Carlo EBP; row 1 is unused.
    """
    max_n = X_smp_padded.shape[1]
    pred_smp = jnp.einsum("ijk,k->ij", X_smp_padded, beta_hat)
    n_safe = jnp.maximum(n_i_const, 1.0)

    def gen_sample(k_pop):
        z_area, e_unit = native.unit_normals(k_pop, smp_area_idx_in_pop, max_n)
        return pred_smp + sigma_u * z_area[:, None] + sigma_e * e_unit

    def true_values(k_pop):
        values = [jnp.zeros(n_pop) for _ in indicator_fns]
        for b_idx, b_X, b_mask in truth_buckets:
            n_b = b_X.shape[0]
            pop = native.census(
                b_X, b_mask, beta_hat, jnp.zeros(n_b), jnp.full(n_b, sigma_u, jnp.float32), b_idx,
                sigma_e, lambda_param, shift, z,
            )
            b_values = average_indicators(k_pop[None], pop, indicator_fns, transformation)
            values = [v.at[b_idx].set(r) for v, r in zip(values, b_values)]
        return values

    def run_sim(k_sim, k_pop, i_y_smp, i_beta, i_su, i_se):
        resid = (i_y_smp - jnp.einsum("ijk,k->ij", X_smp_padded, i_beta)) * mask_smp
        gam = i_su**2 / (i_su**2 + i_se**2 / n_safe)
        u_hat = gam * (jnp.sum(resid, axis=1) / n_safe)
        u_pop = jnp.zeros(n_pop).at[smp_area_idx_in_pop].set(u_hat)
        g_pop = jnp.zeros(n_pop).at[smp_area_idx_in_pop].set(gam)
        estimates = [jnp.zeros(n_pop) for _ in indicator_fns]
        for b_idx, b_X, b_mask in sim_buckets:
            b_res = simulate_ebp_padded(
                k_sim, n_mc, b_X, b_mask, i_beta, u_pop[b_idx], g_pop[b_idx], i_su, i_se, lambda_param, shift, z,
                indicator_fns=indicator_fns, transformation=transformation,
                area_idx=b_idx, n_areas_total=n_pop,
            )
            estimates = [e.at[b_idx].set(r) for e, r in zip(estimates, b_res)]
        truths = true_values(k_pop)
        return jnp.stack([(est - truth) ** 2 for est, truth in zip(estimates, truths)])

    pop_keys = keys[:, 0]
    batch_y_smp = jax.vmap(gen_sample)(pop_keys)
    # The EBP design always carries its intercept in column 0.
    beta_boot, sig_e_boot, sig_u_boot = _refit_replicates(
        batch_y_smp, X_smp_padded, mask_smp, Xt_X_const, sum_X_const, n_i_const, p, True, sigma_u, sigma_e
    )
    return jax.vmap(run_sim)(keys[:, 2], pop_keys, batch_y_smp, beta_boot, sig_u_boot, sig_e_boot)


def mse_bootstrap_ebp(
    rng_key,
    n_reps,
    n_mc,
    X_smp_padded,
    mask_smp,
    X_pop_padded,
    mask_pop,
    smp_area_idx_in_pop,
    beta_hat,
    sigma_u,
    sigma_e,
    lambda_param,
    shift,
    z,
    indicators,
    batch_size=None,
    progress_bar=True,
    transformation="boxcox",
    pop_buckets=None,
):
    """Parametric-bootstrap MSE of every requested EBP indicator per population area.

    Returns {indicator name: (n_pop,) MSE on the untransformed outcome scale}.
    Each replicate's population is drawn bucket by bucket in float32 like the
    simulation, never as one padded block; with `pop_buckets` covering every
    area, `X_pop_padded` and `mask_pop` may be None.
    """
    resolved_fns, resolved_names = _resolve_indicators(indicators)
    if not resolved_fns:
        return {}
    indicator_fns_tuple = tuple(resolved_fns)
    sim_buckets, truth_buckets, n_pop = _population_buckets(X_pop_padded, mask_pop, pop_buckets)
    n_smp, max_n, p = X_smp_padded.shape
    if batch_size is None:
        if all(is_native_indicator(fn) for fn in indicator_fns_tuple):
            batch_size = _ebp_batch_size(n_reps, n_smp, max_n, p, n_pop, len(resolved_fns), n_mc)
        else:
            # A caller's own indicator sees whole censuses: n_mc of them per replicate.
            cells = sum(int(np.prod(mask.shape)) for _, _, mask in truth_buckets)
            batch_size = _bootstrap_batch_size(1, cells, n_reps, n_mc)

    log.info("Pre-computing constant design statistics (EBP)...")
    Xt_X_const, sum_X_const, n_i_const = precompute_design_stats(X_smp_padded, mask_smp)

    def batch_fn(batch_keys):
        return _run_bootstrap_ebp_batch(
            batch_keys,
            n_mc,
            X_smp_padded,
            mask_smp,
            jnp.asarray(smp_area_idx_in_pop),
            beta_hat,
            sigma_u,
            sigma_e,
            lambda_param,
            shift,
            z,
            Xt_X_const,
            sum_X_const,
            n_i_const,
            p,
            indicator_fns=indicator_fns_tuple,
            transformation=transformation,
            sim_buckets=sim_buckets,
            truth_buckets=truth_buckets,
            n_pop=n_pop,
        )

    mse_matrix = _mean_over_replicates(
        batch_fn, rng_key, n_reps, batch_size, (len(resolved_fns), n_pop), progress_bar
    )
    return {name: mse_matrix[k] for k, name in enumerate(resolved_names)}
