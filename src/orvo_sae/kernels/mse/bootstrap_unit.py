"""Parametric-bootstrap MSE of the unit-level EBLUP and of the EBP indicators.

Nested-error model y_ij = x_ij'beta + u_i + e_ij. Every replicate redraws the
outcome from the fitted model, refits (sigma_e, sigma_u, beta) by a batched
Newton REML on the fitter's own criterion, and scores its predictor against the
replicate's own truth; the MSE is the mean squared error over replicates.
"""

import logging
from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from ...core.enumerations import INDICATORS
from ...core.options import INDICATOR, option_key
# The batch loop, its key layout and its progress labels are shared with the area bootstrap.
from ...core.utils import (  # noqa: F401
    DEFAULT_PROGRESS_MSG,
    compiled_mean_over_replicates,
    mean_over_replicates,
    plain_call,
    runs_as_one_program,
    _replicate_keys,
)
from ..optimization.lmm import OUTCOME_AXES, SufficientStats, VarianceComponents, lmm_core_calc, lmm_loss_reml
from ..prediction import unit_eblup_effects
from ..simulations import ebp_monte_carlo, native
from ..simulations.ebp_monte_carlo import (
    PopulationBucket,
    average_indicators,
    indicator_functions,
    indicator_keys,
    is_native_indicator,
    simulate_census_indicators,
)
from ..transformations.boxcox import Transformation

# The registry's functions, importable beside it.
from ..simulations.ebp_monte_carlo import (  # noqa: F401
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
)

log = logging.getLogger(__name__)

# Canonical indicator name -> function, for every entry of the indicator table.
INDICATOR_REGISTRY = {str(entry.member): getattr(ebp_monte_carlo, entry.function) for entry in INDICATORS}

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


class PaddedSample(NamedTuple):
    """The sample laid out per sampled area: `X` (n_s, max_n, p) design rows, an area's
    units first; `mask` (n_s, max_n) 1.0 real unit, 0.0 padding; `area_idx_in_pop`
    (n_s,) the population row of each sampled area."""

    X: jax.Array
    mask: jax.Array
    area_idx_in_pop: jax.Array


class DesignStats(NamedTuple):
    """The outcome-free part of the sufficient statistics, shared by every replicate:
    `XtX` (p, p), per-area row sums `Xi_sum` (n_s, p) and unit counts `ni` (n_s,)."""

    XtX: jax.Array
    Xi_sum: jax.Array
    ni: jax.Array


class SampleRows(NamedTuple):
    """The sample as the rows of its units, sorted by sampled area: `X` (n, p) design
    rows; `unit_area` (n,) the sampled area of each unit (0 .. n_s − 1); `unit` (n,)
    its unit number in its area's census (the bootstrap sample is the census's units
    of those numbers); `area_idx_in_pop` (n_s,) the population row of each sampled
    area."""

    X: jax.Array
    unit_area: jax.Array
    unit: jax.Array
    area_idx_in_pop: jax.Array


def sample_rows(X_smp_padded, mask_smp, smp_area_idx_in_pop) -> SampleRows:
    """The real units of a padded sample as rows, each keeping its cell as its unit
    number (host arrays in, device arrays out)."""
    mask = np.asarray(mask_smp)
    unit_area, unit = np.nonzero(mask > 0)
    return SampleRows(jnp.asarray(np.asarray(X_smp_padded)[unit_area, unit]), jnp.asarray(unit_area),
                      jnp.asarray(unit), jnp.asarray(smp_area_idx_in_pop))


def _row_design_stats(sample: SampleRows, n_smp: int) -> DesignStats:
    X = sample.X
    return DesignStats(
        X.T @ X,
        jax.ops.segment_sum(X, sample.unit_area, n_smp),
        jax.ops.segment_sum(jnp.ones(X.shape[0], X.dtype), sample.unit_area, n_smp),
    )


def _refit_sample_rows(batch_y, sample: SampleRows, design: DesignStats, sigmas: VarianceComponents, center):
    """`_refit_replicates` for a sample of unit rows: outcomes (B, n)."""
    n_smp = design.ni.shape[0]
    # The units as one block of real cells: the standardisation is the padded sample's.
    y_s, y_means, y_scale = _standardise_sample(batch_y[:, None, :], jnp.ones((1, batch_y.shape[1])), center)
    y_s = y_s[:, 0, :]
    stats = SufficientStats(
        ni=design.ni,
        yi_sum=jax.vmap(lambda y: jax.ops.segment_sum(y, sample.unit_area, n_smp))(y_s),
        Xi_sum=design.Xi_sum,
        XtX=design.XtX,
        Xty=y_s @ sample.X,
        y_sq_sum=jnp.sum(y_s**2, axis=1),
    )
    return _refit_standardised(stats, y_means, y_scale, sigmas, center)


def precompute_design_stats(X_smp_padded, mask_smp) -> DesignStats:
    """Outcome-free sample statistics shared by every replicate: (X'X, per-area sum of x, n_i)."""
    X_masked = X_smp_padded * mask_smp[:, :, None]
    Xt_X = jnp.einsum("ijk,ijl->kl", X_masked, X_smp_padded)
    sum_X = jnp.sum(X_masked, axis=1)
    n_i = jnp.sum(mask_smp, axis=1)
    return DesignStats(Xt_X, sum_X, n_i)


def _sample_stats(design: DesignStats, X_smp_padded, batch_y_smp) -> SufficientStats:
    """The sufficient statistics of a batch (B, n_s, max_n) of outcomes, zero in the
    padding, over the shared design: batched as `OUTCOME_AXES`."""
    return SufficientStats(
        ni=design.ni,
        yi_sum=jnp.sum(batch_y_smp, axis=2),
        Xi_sum=design.Xi_sum,
        XtX=design.XtX,
        Xty=jnp.einsum("ijk,bij->bk", X_smp_padded, batch_y_smp),
        y_sq_sum=jnp.sum(batch_y_smp**2, axis=(1, 2)),
    )


def _standardise_sample(batch_y_smp, mask_smp, center: bool):
    """Per-replicate centring and scaling of the sample outcome over the real units.

    Returns (standardised outcome, centre, divisor); the divisor is the one
    actually applied, so that estimates go back to the outcome scale exactly.
    """
    n_total = jnp.sum(mask_smp)
    y_sums = jnp.sum(batch_y_smp * mask_smp, axis=(1, 2))
    y_means = y_sums / n_total if center else jnp.zeros_like(y_sums)
    y_sq_sums = jnp.sum(batch_y_smp**2 * mask_smp, axis=(1, 2))
    y_vars = y_sq_sums / n_total - y_means**2
    # The outcome's own spread, whatever its units: a floor in absolute terms would
    # swamp an outcome near 1e-30 and leave its refit at the bounds of its search.
    y_scale = jnp.sqrt(jnp.where(y_vars > 0, y_vars, 1.0))
    batch_y_smp_s = (batch_y_smp - y_means[:, None, None]) / y_scale[:, None, None] * mask_smp
    return batch_y_smp_s, y_means, y_scale


def _refit_replicates(batch_y_smp, sample: PaddedSample, design: DesignStats, sigmas: VarianceComponents, center):
    """REML refit of every replicate on its standardised outcome; estimates on the outcome scale.

    Returns (β (B, p), `VarianceComponents` of (B,) arrays). `center` adds the
    outcome's mean back to β[0], the intercept. Each refit starts from the `sigmas`
    that generated the replicates, carried to the replicate's standardised scale:
    its optimum lies within sampling error of them, whatever the intra-class
    correlation.
    """
    batch_y_smp_s, y_means, y_scale = _standardise_sample(batch_y_smp, sample.mask, center)
    stats = _sample_stats(design, sample.X, batch_y_smp_s)
    return _refit_standardised(stats, y_means, y_scale, sigmas, center)


def _refit_standardised(stats: SufficientStats, y_means, y_scale, sigmas: VarianceComponents, center):
    """The REML refit of `_refit_replicates` from the statistics of the standardised
    outcomes, whatever the sample's layout."""
    # Far out in the sigma_u -> 0 tail the criterion is flat to rounding, and a
    # start there could not tell an optimum at the edge from one inside.
    sigma_start = jnp.stack(
        [sigmas.sigma_e, jnp.maximum(sigmas.sigma_u, _START_MIN_AREA_TO_UNIT * sigmas.sigma_e)]
    )
    init_params = jnp.log(sigma_start[None, :] / y_scale[:, None])
    beta_s, sigmas_s = _newton_reml(init_params, stats, _NEWTON_MAX_STEPS)
    beta_boot = beta_s * y_scale[:, None]
    if center:
        beta_boot = beta_boot.at[:, 0].add(y_means)
    return beta_boot, VarianceComponents(sigmas_s.sigma_e * y_scale, sigmas_s.sigma_u * y_scale)


# ---------------------------------------------------------------------------
# Batched Newton REML
# ---------------------------------------------------------------------------

# From the generating parameters a replicate converges in four to eight steps,
# at the sigma_u -> 0 edge in up to a dozen (see `_TAIL_STRETCH`); the cap only
# bounds a pathological batch.
_NEWTON_MAX_STEPS = 40
# Newton decrement -g'd: the predicted decrease of the criterion, -2ℓ.
_NEWTON_DECREMENT_TOL = 2e-10
_NEWTON_MAX_LOG_STEP = 1.0
_LINE_SEARCH_HALVINGS = 10
_TAIL_STRETCH = 8.0
_ARMIJO_SLOPE = 1e-4
# On the standardised scale: the edge sigma_u -> 0 is reached to within e^-40 of
# the outcome variance, and no overflow above.
_LOG_SIGMA_BOUNDS = (-20.0, 10.0)
_START_MIN_AREA_TO_UNIT = 1e-2


def _reml_criterion(theta, stats: SufficientStats):
    # The search runs on the clipped box; the criterion is the fitter's.
    return lmm_loss_reml(jnp.clip(theta, *_LOG_SIGMA_BOUNDS), stats)


def _newton_reml(init_params, stats: SufficientStats, max_iter):
    """REML fit of a batch of outcome replicates sharing one design.

    `stats` is batched as `OUTCOME_AXES` (B replicates); `init_params` (B, 2) holds
    the starting (log sigma_e, log sigma_u). Newton steps on theta = (log sigma_e,
    log sigma_u) minimise the fitter's REML criterion -2ℓ, then β is the GLS
    estimate at the final theta. The criterion is not convex in theta, so the
    Hessian's eigenvalues are taken by absolute value (negative curvature becomes
    descent), a step is capped at one log unit and halved until the criterion
    decreases. A replicate stops once its Newton decrement is below tolerance at a
    positive semi-definite Hessian (after taking that last step), or when no halved
    step decreases the criterion; the loop ends when all have stopped, after at most
    `max_iter` steps. Traced inside the callers' jit. Returns (β (B, p),
    `VarianceComponents` of (B,) arrays).
    """

    def value_grad_hess(theta, stats_b):
        def grad_with_value(t):
            value, grad = jax.value_and_grad(_reml_criterion)(t, stats_b)
            return grad, (value, grad)

        hess, (value, grad) = jax.jacfwd(grad_with_value, has_aux=True)(theta)
        return value, grad, hess

    in_axes = (0, OUTCOME_AXES)
    batch_nll = jax.vmap(_reml_criterion, in_axes=in_axes)
    batch_value_grad_hess = jax.vmap(value_grad_hess, in_axes=in_axes)

    def descent_direction(g, H):
        lam, Q = jnp.linalg.eigh(H)
        lam_abs = jnp.abs(lam)
        # The floor keeps a flat direction finite; the cap below bounds its step.
        lam_abs = jnp.maximum(lam_abs, 1e-12 * (2.0 + jnp.max(lam_abs, axis=1, keepdims=True)))
        delta = -jnp.einsum("bij,bj->bi", Q, jnp.einsum("bji,bj->bi", Q, g) / lam_abs)
        largest = jnp.max(jnp.abs(delta), axis=1, keepdims=True)
        delta = delta * (_NEWTON_MAX_LOG_STEP / jnp.maximum(largest, _NEWTON_MAX_LOG_STEP))
        return delta, lam[:, 0]

    def step_length(theta, f, delta, slope, active):
        # Armijo backtracking; the slack admits the last, tiny Newton steps whose
        # decrease is below the rounding of the criterion itself.
        slack = 1e-12 * (2.0 + jnp.abs(f))

        def decreases(alpha, f_trial):
            return f_trial <= f + _ARMIJO_SLOPE * alpha * slope + slack

        # The stretched step wins only where the criterion keeps falling far past
        # the Newton step: the sigma_u -> 0 tail, where Newton on log sigma_u
        # advances half a log unit a step and would need some 25 steps.
        f_newton = batch_nll(theta + delta, stats)
        f_stretch = batch_nll(theta + _TAIL_STRETCH * delta, stats)
        stretch = decreases(_TAIL_STRETCH, f_stretch) & (f_stretch < f_newton - slack)

        def untried(state):
            k, _, done = state
            return (k < _LINE_SEARCH_HALVINGS) & jnp.any(~done)

        def halve(state):
            k, alpha, done = state
            alpha = jnp.where(done, alpha, 0.5 * alpha)
            done = done | decreases(alpha, batch_nll(theta + alpha[:, None] * delta, stats))
            return k + 1, alpha, done

        start = (0, jnp.ones_like(f), ~active | stretch | decreases(1.0, f_newton))
        _, alpha, done = jax.lax.while_loop(untried, halve, start)
        return jnp.where(stretch, _TAIL_STRETCH, alpha), (done | stretch) & active

    def unfinished(state):
        k, _, active = state
        return (k < max_iter) & jnp.any(active)

    def newton_step(state):
        k, curr_params, active = state
        f, g, H = batch_value_grad_hess(curr_params, stats)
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

    def gls_beta(theta, stats_b):
        return lmm_core_calc(jnp.clip(theta, *_LOG_SIGMA_BOUNDS), stats_b)[1]

    final_betas = jax.vmap(gls_beta, in_axes=in_axes)(final_params, stats)
    return final_betas, VarianceComponents(*jnp.exp(final_params).T)


def fit_lmm_reml_newton_batched(
    init_params, Xt_y, Xt_X, sum_X, sum_y, y_sq_sum, mask, n_i, p, max_iter=_NEWTON_MAX_STEPS
):
    """REML fit of a batch of B outcome replicates sharing one design, from its statistics.

    `Xt_y` (B, p), `sum_y` (B, n_s) and `y_sq_sum` (B,) per replicate; `Xt_X` (p, p),
    `sum_X` (n_s, p) and `n_i` (n_s,) shared; `mask` and `p` are accepted for the
    callers' layout and not read. See `_newton_reml`. Returns (betas (B, p),
    sigma_e (B,), sigma_u (B,)).
    """
    stats = SufficientStats(ni=n_i, yi_sum=sum_y, Xi_sum=sum_X, XtX=Xt_X, Xty=Xt_y, y_sq_sum=y_sq_sum)
    betas, sigmas = _newton_reml(init_params, stats, max_iter)
    return betas, sigmas.sigma_e, sigmas.sigma_u


# ---------------------------------------------------------------------------
# EBLUP (Battese-Harter-Fuller) bootstrap
# ---------------------------------------------------------------------------


@partial(jax.jit, static_argnames=("infinite_pop", "center"))
def _run_bootstrap_bhf_batch(
    keys, sample: PaddedSample, design: DesignStats, X_pop_means, N_i, beta_hat, sigmas: VarianceComponents,
    infinite_pop, center,
):
    """Squared errors (B, n_pop) of the EBLUP of every replicate in one batch (key layout:
    `mse_bootstrap_bhf`)."""
    n_pop_areas = X_pop_means.shape[0]
    n_smp_areas, max_n_smp = sample.X.shape[:2]
    pop_row = sample.area_idx_in_pop
    pred_smp = jnp.einsum("ijk,k->ij", sample.X, beta_hat)
    n_safe = jnp.maximum(design.ni, 1.0)
    X_bar_s = design.Xi_sum / n_safe[:, None]

    def gen_data_bhf(key_tuple):
        k_gen_u, k_gen_e = key_tuple[0], key_tuple[1]
        u_star = jax.random.normal(k_gen_u, (n_pop_areas,)) * sigmas.sigma_u
        k_e_smp, k_e_rest = jax.random.split(k_gen_e)
        e_smp = jax.random.normal(k_e_smp, (n_smp_areas, max_n_smp)) * sigmas.sigma_e
        y_smp = pred_smp + u_star[pop_row][:, None] + e_smp
        infinite_mean = X_pop_means @ beta_hat + u_star
        if infinite_pop:
            return infinite_mean, y_smp

        n_i_pop = jnp.zeros(n_pop_areas).at[pop_row].set(design.ni)
        e_bar_smp = jnp.zeros(n_pop_areas).at[pop_row].set(jnp.sum(e_smp * sample.mask, axis=1) / n_safe)
        N_minus_n = jnp.maximum(N_i - n_i_pop, 0.0)
        # The non-sampled units enter only through their mean, drawn directly.
        sigma_rest = sigmas.sigma_e / jnp.sqrt(jnp.maximum(N_minus_n, 1e-06))
        e_bar_rest = jax.random.normal(k_e_rest, (n_pop_areas,)) * sigma_rest
        e_bar_rest = jnp.where(N_minus_n > 0, e_bar_rest, 0.0)
        f_i = n_i_pop / jnp.maximum(N_i, 1.0)
        return infinite_mean + (f_i * e_bar_smp + (1.0 - f_i) * e_bar_rest), y_smp

    def eblup(y_smp, beta, sigmas_b):
        y_bar_s = jnp.sum(y_smp * sample.mask, axis=1) / n_safe
        u_hat, _ = unit_eblup_effects(sigmas_b, design.ni, y_bar_s - X_bar_s @ beta)
        return X_pop_means @ beta + jnp.zeros(n_pop_areas).at[pop_row].set(u_hat)

    batch_true_means, batch_y_smp = jax.vmap(gen_data_bhf)(keys)
    beta_boot, sigmas_boot = _refit_replicates(batch_y_smp, sample, design, sigmas, center)
    batch_eblups = jax.vmap(eblup)(batch_y_smp, beta_boot, sigmas_boot)
    return (batch_eblups - batch_true_means) ** 2


@partial(jax.jit, static_argnames=("batch_size", "infinite_pop", "center"))
def _bootstrap_bhf_program(
    rng_key, n_reps, sample: PaddedSample, X_pop_means, N_i, beta_hat, sigmas: VarianceComponents, *,
    batch_size, infinite_pop, center,
):
    """The whole bootstrap, design statistics, key splitting and mean included, as one
    compiled program; `n_reps` is traced, so the program of a batch size serves every
    replicate count."""
    design = precompute_design_stats(sample.X, sample.mask)

    def batch_fn(batch_keys):
        return _run_bootstrap_bhf_batch(
            batch_keys, sample, design, X_pop_means, N_i, beta_hat, sigmas,
            infinite_pop=infinite_pop, center=center,
        )

    return compiled_mean_over_replicates(batch_fn, rng_key, n_reps, batch_size, (X_pop_means.shape[0],))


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
    run_program=plain_call,
) -> jax.Array:
    """Parametric-bootstrap MSE of the BHF EBLUP of every population area mean.

    The truth is the finite-population mean when `N_i` carries real counts,
    and xbar'beta + u otherwise (all `N_i` at most 1). Without a progress bar
    the whole bootstrap is one compiled program, run as
    `run_program(program, *arrays, **static)` (the models keep it across processes).

    Keys: replicate r owns rows 3r, 3r+1, 3r+2 of split(rng_key, 3·n_reps),
    whatever the batch size. Row 0 draws the area effects u* (n_pop,) as
    normal(row 0, (n_pop,))·σ_u; row 1 is split in two, its first key drawing the
    sample errors normal(·, (n_s, max_n))·σ_e, its second the mean error of each
    area's non-sampled units, normal(·, (n_pop,))·σ_e/√(N_i − n_i); row 2 is unused.
    """
    if batch_size is None:
        batch_size = _bootstrap_batch_size(mask_smp.shape[0], mask_smp.shape[1], n_reps)
    infinite_pop = bool(np.max(np.asarray(N_i)) <= 1.0)
    if infinite_pop:
        log.info("BHF Bootstrap: Using Infinite Population Assumption.")
    else:
        log.info("BHF Bootstrap: Using Finite Population Correction.")

    log.info("Pre-computing constant design statistics (BHF)...")
    sample = PaddedSample(X_smp_padded, mask_smp, smp_area_idx_in_pop)
    sigmas = VarianceComponents(sigma_e, sigma_u)
    if runs_as_one_program(progress_bar):
        return run_program(
            _bootstrap_bhf_program, rng_key, np.int64(n_reps), sample, X_pop_means, N_i, beta_hat, sigmas,
            batch_size=int(batch_size), infinite_pop=infinite_pop, center=bool(has_intercept),
        )
    design = precompute_design_stats(X_smp_padded, mask_smp)

    def batch_fn(batch_keys):
        return _run_bootstrap_bhf_batch(
            batch_keys, sample, design, X_pop_means, N_i, beta_hat, sigmas,
            infinite_pop=infinite_pop, center=has_intercept,
        )

    return mean_over_replicates(batch_fn, rng_key, n_reps, batch_size, (X_pop_means.shape[0],), progress_bar)


# ---------------------------------------------------------------------------
# EBP bootstrap
# ---------------------------------------------------------------------------


def _skip_unknown(name):
    log.warning("Skipping unknown indicator: " + name)


class ResolvedIndicators(NamedTuple):
    """Indicator functions and their result names, in request order."""

    fns: list
    names: list


def resolve_indicators(indicators, skip_unknown=_skip_unknown) -> ResolvedIndicators:
    """Indicator items to (functions, result names), in request order.

    A name the registry does not know is handed to `skip_unknown` (which logs it)
    and left out. Two different functions may not share one result name: the
    second would silently overwrite the first one's results.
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
            name = INDICATOR.get(option_key(text), text)
            if name not in INDICATOR_REGISTRY:
                skip_unknown(name)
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
    return ResolvedIndicators(resolved_fns, resolved_names)


class _BootstrapPopulation(NamedTuple):
    """The population areas of an EBP bootstrap: `sim` the groups each replicate's EBP
    simulates, `truth` the groups its true values come from (tuples of
    `native.CensusRows` or `PopulationBucket`), `n_pop` the number of areas."""

    sim: tuple
    truth: tuple
    n_pop: int


def _population_buckets(X_pop_padded, mask_pop, pop_buckets) -> _BootstrapPopulation:
    """The simulation buckets, the truth buckets and the number of population areas.

    Without buckets the whole padded population is the one bucket. With them
    the full layout is read only for areas in no bucket: their estimate stays
    0.0 but their truth counts. It may be left out (None) when the buckets
    cover every population area.
    """
    if pop_buckets is None:
        if X_pop_padded is None or mask_pop is None:
            raise ValueError("X_pop_padded and mask_pop are needed when no pop_buckets are given")
        n_pop = X_pop_padded.shape[0]
        whole = (PopulationBucket(jnp.arange(n_pop), X_pop_padded, mask_pop),)
        return _BootstrapPopulation(whole, whole, n_pop)
    buckets = tuple(PopulationBucket(jnp.asarray(idx), X, mask) for idx, X, mask in pop_buckets)
    covered = np.concatenate([np.asarray(idx).ravel() for idx, _, _ in buckets] + [np.zeros(0, int)])
    if X_pop_padded is None or mask_pop is None:
        if not np.array_equal(np.sort(covered), np.arange(covered.size)):
            raise ValueError(
                "pop_buckets must hold every population area exactly once when X_pop_padded or mask_pop "
                "is None; pass the full padded population to score areas left out of the buckets"
            )
        return _BootstrapPopulation(buckets, buckets, int(covered.size))
    n_pop = X_pop_padded.shape[0]
    missing = np.setdiff1d(np.arange(n_pop), covered)
    if missing.size == 0:
        return _BootstrapPopulation(buckets, buckets, n_pop)
    left_out = PopulationBucket(jnp.asarray(missing), X_pop_padded[missing], mask_pop[missing])
    return _BootstrapPopulation(buckets, buckets + (left_out,), n_pop)


def _as_rows(group) -> native.CensusRows:
    """A group of population areas as census rows: a padded bucket becomes its cells
    weighted by its mask (a reshape inside the compiled batch, no copy)."""
    if isinstance(group, native.CensusRows):
        return group
    return native.padded_rows(group.X, group.mask, group.idx)


def _group_cells(group) -> int:
    """Cells of the group's censuses laid out one area per row."""
    if isinstance(group, native.CensusRows):
        return int(group.start.shape[0]) * group.width
    return int(np.prod(group.mask.shape))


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


@partial(jax.jit, static_argnames=("n_mc", "indicator_fns", "n_pop", "sim_bytes_budget"))
def _run_bootstrap_ebp_batch(
    keys, sample: SampleRows, design: DesignStats, beta_hat, sigmas: VarianceComponents,
    transformation: Transformation, z, sim_buckets, truth_buckets, *, n_mc, indicator_fns, n_pop, sim_bytes_budget,
):
    """Squared errors (B, n_indicators, n_pop) of the EBP of every replicate in one batch
    (key layout: `mse_bootstrap_ebp`), and the number of infinite outcomes (B, n_pop)
    each replicate's truth and estimates met per area; `sim_buckets` and
    `truth_buckets` are tuples of `native.CensusRows` or `PopulationBucket`."""
    n_smp = design.ni.shape[0]
    pred_smp = sample.X @ beta_hat
    n_safe = jnp.maximum(design.ni, 1.0)
    kind, lmbda, shift = transformation.kind, transformation.lmbda, transformation.shift
    unit_pop_area = sample.area_idx_in_pop[sample.unit_area]

    def gen_sample(k_pop):
        z_area, _ = native.unit_normals(k_pop, sample.area_idx_in_pop, 0)
        e_unit = native.unit_normals_at(k_pop, unit_pop_area, sample.unit)
        return pred_smp + sigmas.sigma_u * z_area[sample.unit_area] + sigmas.sigma_e * e_unit

    def true_values(k_pop):
        values = [jnp.zeros(n_pop) for _ in indicator_fns]
        infinite = jnp.zeros(n_pop)
        for rows in map(_as_rows, truth_buckets):
            n_b = rows.start.shape[0]
            pop = native.census_of(
                rows, beta_hat, jnp.zeros(n_b), jnp.full(n_b, sigmas.sigma_u, jnp.float32), sigmas.sigma_e, lmbda,
                shift, z,
            )
            b_values, b_infinite = average_indicators(k_pop[None], pop, indicator_fns, kind, sim_bytes_budget)
            values = [v.at[rows.area].set(r) for v, r in zip(values, b_values)]
            infinite = infinite.at[rows.area].set(b_infinite)
        return values, infinite

    def run_sim(k_sim, k_pop, i_y_smp, i_beta, i_sigmas):
        resid = i_y_smp - sample.X @ i_beta
        resid_mean = jax.ops.segment_sum(resid, sample.unit_area, n_smp) / n_safe
        u_hat, gam = unit_eblup_effects(i_sigmas, design.ni, resid_mean)
        u_pop = jnp.zeros(n_pop).at[sample.area_idx_in_pop].set(u_hat)
        g_pop = jnp.zeros(n_pop).at[sample.area_idx_in_pop].set(gam)
        estimates = [jnp.zeros(n_pop) for _ in indicator_fns]
        infinite = jnp.zeros(n_pop)
        for rows in map(_as_rows, sim_buckets):
            b_res, b_infinite = simulate_census_indicators(
                k_sim, n_mc, rows, i_beta, u_pop[rows.area], g_pop[rows.area], i_sigmas, transformation, z,
                indicator_fns=indicator_fns, sim_bytes_budget=sim_bytes_budget,
            )
            estimates = [e.at[rows.area].set(r) for e, r in zip(estimates, b_res)]
            infinite = infinite.at[rows.area].set(b_infinite)
        truths, truth_infinite = true_values(k_pop)
        return jnp.stack([(est - truth) ** 2 for est, truth in zip(estimates, truths)]), infinite + truth_infinite

    pop_keys = keys[:, 0]
    batch_y_smp = jax.vmap(gen_sample)(pop_keys)
    # The EBP design always carries its intercept in column 0.
    beta_boot, sigmas_boot = _refit_sample_rows(batch_y_smp, sample, design, sigmas, True)
    return jax.vmap(run_sim)(keys[:, 2], pop_keys, batch_y_smp, beta_boot, sigmas_boot)


@partial(jax.jit, static_argnames=("batch_size", "n_mc", "indicators", "n_pop", "sim_bytes_budget"))
def _bootstrap_ebp_program(
    rng_key, n_reps, sample: SampleRows, sim_buckets, truth_buckets, beta_hat, sigmas: VarianceComponents,
    transformation: Transformation, z, *, batch_size, n_mc, indicators, n_pop, sim_bytes_budget,
):
    """The whole EBP bootstrap, design statistics, key splitting and mean included, as
    one compiled program; `n_reps` is traced, so the program of a batch size serves
    every replicate count, and `indicators` are `indicator_keys`, so a program of
    built-in indicators can be kept across processes. Returns the MSEs and the
    infinite outcomes the replicates met per area (see `_bootstrap_ebp`)."""
    indicator_fns = indicator_functions(indicators)
    design = _row_design_stats(sample, sample.area_idx_in_pop.shape[0])

    def batch_fn(batch_keys):
        return _run_bootstrap_ebp_batch(
            batch_keys, sample, design, beta_hat, sigmas, transformation, z, sim_buckets, truth_buckets,
            n_mc=n_mc, indicator_fns=indicator_fns, n_pop=n_pop, sim_bytes_budget=sim_bytes_budget,
        )

    return compiled_mean_over_replicates(
        batch_fn, rng_key, n_reps, batch_size, (len(indicator_fns), n_pop), count_shape=(n_pop,)
    )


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
    area, `X_pop_padded` and `mask_pop` may be None. The padded blocks reach the
    kernel as census rows (`mse_bootstrap_ebp_census`), each block's cells weighted
    by its mask.

    Keys: replicate r owns rows 3r, 3r+1, 3r+2 of split(rng_key, 3·n_reps),
    whatever the batch size. Row 0 draws the replicate's census: area a's effect
    and unit errors are `native.unit_normals`(row 0, a's population row) scaled by
    σ_u and σ_e, and its sample is the leading units of the sampled areas in that
    census; row 1 is unused; row 2 is the `rng_key` of the replicate's Monte Carlo
    EBP (`simulate_ebp_padded` with the refitted parameters).
    """
    resolved = resolve_indicators(indicators)
    if not resolved.fns:
        return {}
    population = _population_buckets(X_pop_padded, mask_pop, pop_buckets)
    sample = sample_rows(X_smp_padded, mask_smp, smp_area_idx_in_pop)
    mses, _ = _bootstrap_ebp(
        rng_key, n_reps, n_mc, sample, population, beta_hat, VarianceComponents(sigma_e, sigma_u),
        Transformation(transformation, lambda_param, shift), z, resolved,
        batch_size=batch_size, progress_bar=progress_bar,
    )
    return mses


def mse_bootstrap_ebp_census(
    rng_key,
    n_reps,
    n_mc,
    sample: SampleRows,
    census_groups,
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
    run_program=plain_call,
):
    """`mse_bootstrap_ebp` over a sample and a census of unit rows: `sample` a
    `SampleRows`; `census_groups` a tuple of `native.CensusRows` that together hold
    every population area exactly once (one group, or size groups when a caller's own
    indicator needs censuses laid out one area per row); `beta_hat` carries the
    intercept first, and the census rows' covariates do not. Without a progress bar
    the whole bootstrap is one compiled program, run as
    `run_program(program, *arrays, **static)` (the models keep it across processes).
    Returns the MSEs and the infinite outcomes the replicates met per area (see
    `_bootstrap_ebp`)."""
    resolved = resolve_indicators(indicators)
    population = _BootstrapPopulation(census_groups, census_groups, sum(int(g.start.shape[0]) for g in census_groups))
    if not resolved.fns:
        return {}, np.zeros(population.n_pop, np.int64)
    return _bootstrap_ebp(
        rng_key, n_reps, n_mc, sample, population, beta_hat, VarianceComponents(sigma_e, sigma_u),
        Transformation(transformation, lambda_param, shift), z, resolved,
        batch_size=batch_size, progress_bar=progress_bar, run_program=run_program,
    )


def _bootstrap_ebp(
    rng_key, n_reps, n_mc, sample: SampleRows, population: _BootstrapPopulation, beta_hat,
    sigmas: VarianceComponents, scale: Transformation, z, resolved: ResolvedIndicators, *, batch_size, progress_bar,
    run_program=plain_call,
):
    """({indicator name: (n_pop,) MSE}, (n_pop,) int64 number of infinite outcomes the
    replicates' truths and estimates met in each area, over all replicates and draws)."""
    indicator_fns_tuple = tuple(resolved.fns)
    n_pop = population.n_pop
    n_units, p = sample.X.shape
    n_smp = sample.area_idx_in_pop.shape[0]
    # The budget counts the sample's cells: its units, spread over its areas.
    max_n = -(-n_units // max(n_smp, 1))
    if batch_size is None:
        if all(is_native_indicator(fn) for fn in indicator_fns_tuple):
            batch_size = _ebp_batch_size(n_reps, n_smp, max_n, p, n_pop, len(indicator_fns_tuple), n_mc)
        else:
            # A caller's own indicator sees whole censuses: n_mc of them per replicate.
            cells = sum(_group_cells(g) for g in population.truth)
            batch_size = _bootstrap_batch_size(1, cells, n_reps, n_mc)

    if runs_as_one_program(progress_bar):
        mse_matrix, infinite = run_program(
            _bootstrap_ebp_program, rng_key, np.int64(n_reps), sample, population.sim, population.truth, beta_hat,
            sigmas, scale, z, batch_size=int(batch_size), n_mc=int(n_mc),
            indicators=indicator_keys(indicator_fns_tuple), n_pop=int(n_pop),
            sim_bytes_budget=ebp_monte_carlo.simulation_budget(),
        )
        # Read back once: slicing on the device would compile a program per slice.
        mse_matrix, infinite = jax.device_get((mse_matrix, infinite))
        return {name: mse_matrix[k] for k, name in enumerate(resolved.names)}, _whole(infinite)
    log.info("Pre-computing constant design statistics (EBP)...")
    design = _row_design_stats(sample, n_smp)

    def batch_fn(batch_keys):
        return _run_bootstrap_ebp_batch(
            batch_keys, sample, design, beta_hat, sigmas, scale, z, population.sim, population.truth,
            n_mc=n_mc, indicator_fns=indicator_fns_tuple, n_pop=n_pop,
            sim_bytes_budget=ebp_monte_carlo.simulation_budget(),
        )

    mse_matrix, infinite = mean_over_replicates(
        batch_fn, rng_key, n_reps, batch_size, (len(indicator_fns_tuple), n_pop), progress_bar,
        count_shape=(n_pop,),
    )
    return {name: mse_matrix[k] for k, name in enumerate(resolved.names)}, _whole(jax.device_get(infinite))


def _whole(counts):
    # Counts of units of weight 1, summed in floating point: whole numbers.
    return np.rint(np.asarray(counts)).astype(np.int64)
