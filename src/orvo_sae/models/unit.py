import logging
from typing import Callable, Literal, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
from polars.exceptions import ColumnNotFoundError

from orvo import RE, Feature, ModelError, RandomState, seed_from_random_state

from orvo_sae.core import options
from orvo_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from orvo_sae.core.enumerations import Indicator
from orvo_sae.core.utils import resolve_model_features, size_buckets, sort_predictions
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from orvo_sae.kernels.mse.bootstrap_unit import INDICATOR_REGISTRY, mse_bootstrap_bhf, mse_bootstrap_ebp
from orvo_sae.kernels.optimization.lmm import evaluate_lmm_stats, fit_lmm_ml, fit_lmm_reml
from orvo_sae.kernels.simulations.ebp_monte_carlo import simulate_ebp_padded
from orvo_sae.kernels.transformations.boxcox import boxcox_transform
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda

log = logging.getLogger(__name__)

_POP_BUCKETS = 4
_LABEL = "_orvo_sae_area_label"


def _standardize_area_col(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Robustly standardizes area ID column."""
    # 7, 7.0, "007" and " 7 " name one area whichever frame or dtype they come from.
    # The ".0" is removed before the leading zeros, so "007.0" ends as "7".
    return lf.with_columns(
        pl.col(col)
        .cast(pl.Utf8)
        .str.strip_chars()
        .str.replace(r"\.0$", "")
        .str.replace(r"^0+(\d)", "${1}")
    )


def _area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Map each standardized area id back to the caller's value, in the caller's dtype."""
    # Distinct values first, so standardising and deduplicating touch one row per area.
    distinct = lf.select(pl.col(col).unique().sort(nulls_last=False)).with_columns(pl.col(col).alias(_LABEL))
    return _standardize_area_col(distinct, col).unique(subset=col, keep="first", maintain_order=True)


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))


class _PaddedSample(NamedTuple):
    """The sample's design rows, one zero-padded block per sample area that the
    population also holds, in the sorted order of the standardised identifiers."""

    X: np.ndarray  # (blocks, largest sample area, columns), float64
    mask: np.ndarray  # (blocks, largest sample area): 1.0 real unit, 0.0 padding
    area_idx_in_pop: np.ndarray  # population index of each block's area


def _padded_sample(
    df_sample: pl.DataFrame,
    area_col: str,
    feature_names: Sequence[str],
    sample_areas: Sequence[str],
    pop_areas: Sequence[str],
    intercept: bool = True,
) -> _PaddedSample:
    """Lay the sample out for the unit-level bootstraps.

    `sample_areas` are the sorted standardised sample identifiers and `pop_areas` the
    sorted population ones; a sample area missing from the population gets no block.
    Real rows are [1.0, covariates] with an intercept, the covariates alone without.
    """
    pop_area_map = {a: i for i, a in enumerate(pop_areas)}
    valid = [a for a in sample_areas if a in pop_area_map]
    groups = df_sample.partition_by(area_col, as_dict=True, maintain_order=True)
    n_features = len(feature_names)
    matrices = []
    for a in valid:
        group = groups.get((a,))
        if group is None:
            matrices.append(np.zeros((0, n_features)))
        else:
            # A zero-width selection reports no rows; an intercept-only model has (n, 0).
            block = group.select(feature_names).to_numpy() if n_features else np.empty((group.height, 0))
            matrices.append(block.astype(np.float64, copy=False))
    max_n = max((m.shape[0] for m in matrices), default=0)
    n_cols = n_features + (1 if intercept else 0)
    X = np.zeros((len(valid), max_n, n_cols))
    mask = np.zeros((len(valid), max_n))
    for i, m in enumerate(matrices):
        ct = m.shape[0]
        if ct == 0:
            continue
        X[i, :ct] = np.column_stack([np.ones(ct), m]) if intercept else m
        mask[i, :ct] = 1.0
    area_idx = np.array([pop_area_map[a] for a in valid], dtype=np.int64)
    return _PaddedSample(X, mask, area_idx)


# Normal quantile of the reported 95% intervals.
_Z95 = 1.96
# Seeds drawn when the caller gives no random state lie in [0, 2**30).
_SEED_BOUND = 1073741824


def _rng_key(rstate):
    """One JAX key per fit: an int is the seed itself, None draws one from NumPy's
    global generator, any other random state goes through the parent package."""
    if rstate is None:
        seed = np.random.randint(0, _SEED_BOUND)
    elif isinstance(rstate, int):
        seed = rstate
    else:
        seed = seed_from_random_state(rstate)
    return jax.random.PRNGKey(seed)


def _prediction_rows(pop_areas, area_label, estimates: dict, mses: dict) -> list:
    """One `SAEPred` per population area and indicator, area-major, indicators in the
    order of `estimates`; symmetric normal intervals on the indicator's own scale."""
    rows = []
    for i, area_name in enumerate(pop_areas):
        for name, est in estimates.items():
            val = float(est[i])
            mse_val = float(mses[name][i])
            rmse = np.sqrt(mse_val)
            rows.append(
                SAEPred(
                    area=area_label[area_name],
                    indicator=name,
                    pred=val,
                    mse=mse_val,
                    # Signed on purpose: a zero or negative estimate has no meaningful CV.
                    cv=float(rmse / val) if val > 0 else 0.0,
                    lci=float(val - _Z95 * rmse),
                    uci=float(val + _Z95 * rmse),
                )
            )
    return rows


def _fixed_effect_rows(names, beta_hat, beta_se) -> list:
    """z-tests of the fixed effects; p-values from the normal survival function, which
    keeps its precision far into the tail where 1 - cdf rounds to 0."""
    from scipy.special import ndtr

    rows = []
    for name, b, s in zip(names, beta_hat, beta_se):
        z = b / s if s > 0 else 0.0
        rows.append(
            FixedEffect(
                term=name,
                est=float(b),
                se=float(s),
                t_score=float(z),
                p_value=float(2.0 * ndtr(-abs(z))) if s > 0 else 1.0,
                lci=float(b - _Z95 * s),
                uci=float(b + _Z95 * s),
            )
        )
    return rows


# ---------------------------------------------------------------------------
# EBP (Molina-Rao) stages
# ---------------------------------------------------------------------------

_FIT_FAILED_DETAIL = (
    "The REML/ML optimizer did not converge, so the variance components are unreliable. "
    "A non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP "
    "to a synthetic regression with no borrowing of strength — worth failing on rather "
    "than reporting. Try rescaling the outcome, dropping collinear covariates, or raising max_iter."
)
# An estimate this many times the largest observed outcome is taken as implausible.
_PLAUSIBLE_FACTOR = 10.0


def _ebp_indicators(items: list) -> tuple[list, list]:
    """Indicator functions and result names for the caller's items, in request order.

    An unknown name is logged and skipped; two different functions under one name
    are refused, since the later one's results would replace the earlier one's.
    """
    fns, names = [], []
    for item in items:
        if callable(item):
            fn = item
            name = getattr(item, "__name__", None)
            if name is None:
                name = f"custom_{len(names)}"
        else:
            text = str(item)
            name = options.INDICATOR.get(options._option_key(text), text)
            if name not in INDICATOR_REGISTRY:
                log.warning(f"Indicator '{name}' not found in registry. Skipping.")
                continue
            fn = INDICATOR_REGISTRY[name]
        if any(prev_name == name and prev_fn is not fn for prev_fn, prev_name in zip(fns, names)):
            raise ValueError(
                f"Two different indicator functions share the name {name!r}; "
                "give each indicator a distinct __name__."
            )
        fns.append(fn)
        names.append(name)
    if not fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    return fns, names


class _EbpSample(NamedTuple):
    """The collected sample, rows sorted by standardised area id (frame order within an area)."""

    frame: pl.DataFrame  # area (standardised text), outcome, covariates
    area_col: str
    feature_names: list
    y: np.ndarray  # (n,) as stored, before any shift
    X: np.ndarray  # (n, p) covariates, no intercept
    areas: np.ndarray  # sorted distinct standardised area ids
    area_idx: np.ndarray  # (n,) position of each unit's area in `areas`


def _null_area_error(n_null: int, area_col: str, frame_name: str) -> ModelError:
    return ModelError(
        title="Missing area identifiers",
        detail=(
            f"{n_null} row(s) of the {frame_name} have no value in the area column '{area_col}', "
            "so they cannot be assigned to an area. Fill them in, or pass drop_nulls=True to drop them."
        ),
    )


def _ebp_sample(data: pl.LazyFrame, area_col: str, y: str, feature_exprs: list, drop_nulls: bool) -> _EbpSample:
    """Select, check and collect the sample: one read of the caller's microdata."""
    try:
        query = _standardize_area_col(data.select(pl.col(area_col), pl.col(y), *feature_exprs), area_col)
        if drop_nulls:
            query = query.drop_nulls()
        # Stable, so that units keep their frame order within an area and one seed
        # gives one answer.
        df_sample = query.sort(area_col, maintain_order=True).collect()
    except ColumnNotFoundError as exc:
        raise ModelError(title="Missing Sample Columns", detail=str(exc))
    if df_sample.height == 0:
        raise ModelError(title="Empty Dataset", detail="Sample data is empty after dropping nulls.")
    n_null = df_sample[area_col].null_count()
    if n_null:
        raise _null_area_error(n_null, area_col, "sample")

    feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
    y_vec = df_sample[y].to_numpy()
    # A zero-width selection reports no rows; an intercept-only model has (n, 0).
    X_raw = df_sample.select(feature_names).to_numpy() if feature_names else np.empty((df_sample.height, 0))
    if np.any(np.isnan(y_vec)) or np.any(np.isnan(X_raw)):
        raise ModelError(
            title="Input data contains NaNs",
            detail="Missing values found in 'y' or predictor variables. "
            "Ensure 'drop_nulls=True' or clean your data manually.",
        )
    area_vec = df_sample[area_col].to_numpy()
    areas = np.unique(area_vec)
    return _EbpSample(df_sample, area_col, feature_names, y_vec, X_raw, areas, np.searchsorted(areas, area_vec))


class _EbpScale(NamedTuple):
    """The scale the model lives on: outcome + shift, then the transformation."""

    kind: str  # "boxcox", "log" or "none"
    lmbda: float
    shift: float


class _EbpModelData(NamedTuple):
    y_trans: np.ndarray  # transformed outcome
    yt_std: float  # its population standard deviation (0 for a constant outcome)
    y_fit: np.ndarray  # standardised transformed outcome
    X_fit: np.ndarray  # [1, standardised covariates]


def _ebp_transform(
    sample: _EbpSample, y: str, kind: str, boxcox_param, boxcox_bounds, transform_shift
) -> tuple[_EbpScale, _EbpModelData]:
    """Shift and transform the outcome, settling the Box-Cox parameter; standardise for the fit."""
    y_shifted = sample.y + transform_shift
    if kind in ("boxcox", "log") and np.any(y_shifted <= 0):
        n_bad = int(np.sum(y_shifted <= 0))
        raise ModelError(
            title="Non-positive outcome under log/Box-Cox",
            detail=(
                f"{n_bad} value(s) of '{y}' are <= 0 after transform_shift={transform_shift}. "
                f"The '{kind}' transformation needs a strictly positive outcome; "
                "raise transform_shift or use transformation='none'."
            ),
        )

    est_lambda = boxcox_param
    if kind == "boxcox" and boxcox_param is None:
        X = sample.X
        X_est_s = np.column_stack([np.ones(len(y_shifted)), (X - X.mean(axis=0)) / (X.std(axis=0) + 1e-06)])
        est_lambda = estimate_boxcox_lambda(
            jnp.array(X_est_s),
            jnp.array(y_shifted),
            jnp.array(sample.area_idx),
            len(sample.areas),
            interval=boxcox_bounds,
        )
    if est_lambda is None:
        est_lambda = 0.0

    if kind == "boxcox":
        y_trans = np.asarray(boxcox_transform(jnp.array(y_shifted), est_lambda))
    elif kind == "log":
        y_trans = np.log(y_shifted)
    else:
        y_trans = y_shifted

    yt_std = np.std(y_trans)
    y_fit = (y_trans - np.mean(y_trans)) / (yt_std if yt_std != 0 else 1.0)
    X_s = np.std(sample.X, axis=0)
    X_s[X_s == 0] = 1.0
    X_fit = np.column_stack([np.ones(len(y_fit)), (sample.X - sample.X.mean(axis=0)) / X_s])
    return _EbpScale(kind, est_lambda, transform_shift), _EbpModelData(y_trans, yt_std, y_fit, X_fit)


class _EbpFit(NamedTuple):
    """REML fit of the transformed outcome, on its own (unstandardised) scale."""

    scale: _EbpScale
    beta_hat: np.ndarray  # intercept first
    beta_se: np.ndarray
    sigma_e: float
    sigma_u: float
    n_obs: int
    log_ll: float
    aic: float
    bic: float
    kic: float


def _ebp_fit(scale: _EbpScale, model: _EbpModelData, sample: _EbpSample, tol: float, max_iter: int) -> _EbpFit:
    """Fit by REML on the standardised scale, then evaluate beta and the likelihood unscaled."""
    area_idx = jnp.array(sample.area_idx)
    n_areas = len(sample.areas)
    opt = fit_lmm_reml(
        jnp.array([-0.5, -0.5]),
        jnp.array(model.X_fit),
        jnp.array(model.y_fit),
        area_idx,
        n_areas,
        tol=tol,
        max_iter=max_iter,
    )
    if not opt.success:
        raise ModelError(title="Optimization failed", detail=_FIT_FAILED_DETAIL)
    params = np.asarray(opt.params)
    sigma_e = float(np.exp(params[-2])) * model.yt_std
    sigma_u = float(np.exp(params[-1])) * model.yt_std

    X_model = _ebp_design(sample.X)
    neg_2_ll, beta_hat, beta_cov = evaluate_lmm_stats(
        jnp.array([np.log(sigma_e), np.log(sigma_u)]),
        jnp.array(X_model),
        jnp.array(model.y_trans),
        area_idx,
        n_areas,
        method="REML",
    )
    n_obs = len(sample.y)
    n_params = len(beta_hat) + 2
    # The kernel leaves out the REML constant (n - p) log(2 pi).
    corrected_neg_2_ll = float(neg_2_ll + (n_obs - X_model.shape[1]) * np.log(2 * np.pi))
    return _EbpFit(
        scale=scale,
        beta_hat=np.asarray(beta_hat),
        beta_se=np.sqrt(np.diag(np.asarray(beta_cov))),
        sigma_e=sigma_e,
        sigma_u=sigma_u,
        n_obs=n_obs,
        log_ll=-0.5 * corrected_neg_2_ll,
        aic=corrected_neg_2_ll + 2 * n_params,
        bic=corrected_neg_2_ll + n_params * np.log(n_obs),
        kic=corrected_neg_2_ll + 3 * n_params,
    )


def _ebp_design(X: np.ndarray) -> np.ndarray:
    return np.column_stack([np.ones(X.shape[0]), X])


class _EbpPopulation(NamedTuple):
    """The census, units sorted by area (frame order within an area)."""

    labels: pl.DataFrame  # label frame of the whole population data
    areas: np.ndarray  # sorted distinct standardised area ids; the global area index
    counts: np.ndarray  # (areas,) int64 units per area
    X: np.ndarray  # (units, p) covariates, area after area
    offsets: np.ndarray  # (areas + 1,) start of each area's rows in `X`


def _ebp_population(
    pop_data: pl.DataFrame | pl.LazyFrame, area_col: str, feature_exprs: list, feature_names: list, drop_nulls: bool
) -> _EbpPopulation:
    """Collect the census with its label frame in one pass and check it."""
    try:
        lf_pop = _standardize_area_col(pop_data.lazy().select(pl.col(area_col), *feature_exprs), area_col)
        if drop_nulls:
            lf_pop = lf_pop.drop_nulls()
        df_pop, labels = pl.collect_all([lf_pop, _area_labels(pop_data.lazy(), area_col)])
    except ColumnNotFoundError as exc:
        raise ModelError(
            title="Missing Population Columns",
            detail=f"Population data is missing columns required by the model formula.\nDetails: {exc}",
        )
    if df_pop.height == 0:
        left = " left after dropping nulls" if drop_nulls else ""
        raise ModelError(
            title="Empty population",
            detail=f"Population data has no rows{left}; the EBP simulates every area's census from it.",
        )
    n_null = df_pop[area_col].null_count()
    if n_null:
        raise _null_area_error(n_null, area_col, "population data")
    _check_population_values(df_pop, feature_names)

    df_pop = df_pop.sort(area_col, maintain_order=True)
    sizes = df_pop.group_by(area_col, maintain_order=True).agg(pl.len().alias("_orvo_sae_units"))
    # Polars counts are UInt32; signed, so differences of counts cannot wrap.
    counts = sizes["_orvo_sae_units"].cast(pl.Int64).to_numpy()
    X = df_pop.select(feature_names).to_numpy() if feature_names else np.empty((df_pop.height, 0))
    return _EbpPopulation(
        labels=labels,
        areas=sizes[area_col].to_numpy(),
        counts=counts,
        X=np.asarray(X, dtype=np.float64),
        offsets=np.concatenate([[0], np.cumsum(counts)]),
    )


def _check_population_values(df_pop: pl.DataFrame, feature_names: list) -> None:
    """Refuse covariates that are null, NaN or infinite: the simulation would turn them
    into non-finite outcomes, which it counts as 0.0, and report the distorted indicators."""
    if not feature_names:
        return
    counts = df_pop.select(
        [pl.col(c).null_count().alias(f"{c}\0null") for c in feature_names]
        + [
            (~pl.col(c).is_finite()).sum().alias(f"{c}\0non-finite")
            for c in feature_names
            if df_pop.schema[c].is_float()
        ]
    ).row(0, named=True)
    bad = {}
    for key, n in counts.items():
        if n:
            col, kind = key.split("\0")
            bad.setdefault(col, []).append(f"{n} {kind}")
    if bad:
        listed = ", ".join(f"'{c}' ({', '.join(kinds)})" for c, kinds in bad.items())
        raise ModelError(
            title="Population data contains missing values",
            detail=(
                f"Population column(s) {listed} hold null, NaN or infinite values. They would make "
                "the simulated outcomes of their areas non-finite, which the simulation counts as 0.0, "
                "and distort every indicator there. Fill or drop those rows "
                "(drop_nulls=True drops rows with nulls)."
            ),
        )


def _check_shared_areas(sample_areas: np.ndarray, pop_areas: np.ndarray, area_col: str) -> None:
    if np.intersect1d(sample_areas, pop_areas).size == 0:
        raise ModelError(
            title="No common areas",
            detail=(
                f"None of the {len(sample_areas)} sample areas in column '{area_col}' appears in the "
                f"population data (sample: {', '.join(map(repr, sample_areas[:3]))}; population: "
                f"{', '.join(map(repr, pop_areas[:3]))}). Check that both frames identify areas the same way."
            ),
        )


def _padded_population(pop: _EbpPopulation, idx: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The padded layout of the areas `idx` (global indices), row r = area idx[r]:
    [1, covariates] per unit, zero padding to the largest of these areas."""
    width = int(pop.counts[idx].max()) if len(idx) else 0
    X = np.zeros((len(idx), width, pop.X.shape[1] + 1))
    mask = np.zeros((len(idx), width))
    for row, i in enumerate(idx):
        n_i = pop.counts[i]
        X[row, :n_i, 0] = 1.0
        X[row, :n_i, 1:] = pop.X[pop.offsets[i] : pop.offsets[i + 1]]
        mask[row, :n_i] = 1.0
    return X, mask


def _ebp_buckets(pop: _EbpPopulation) -> list:
    """Areas grouped by size, each group padded only to its own largest area."""
    return [(idx, *_padded_population(pop, idx)) for idx in size_buckets(pop.counts, _POP_BUCKETS)]


def _ebp_area_effects(model: _EbpModelData, sample: _EbpSample, fit: _EbpFit, pop_areas: np.ndarray):
    """Predicted area effect and shrinkage factor per population area (0.0 without sample)."""
    resid = model.y_trans - _ebp_design(sample.X) @ fit.beta_hat
    n_areas = len(sample.areas)
    n_s = np.bincount(sample.area_idx, minlength=n_areas)
    resid_mean = np.bincount(sample.area_idx, weights=resid, minlength=n_areas) / n_s
    gamma = fit.sigma_u**2 / (fit.sigma_u**2 + fit.sigma_e**2 / n_s)
    u_pop = np.zeros(len(pop_areas))
    gamma_pop = np.zeros(len(pop_areas))
    # Both id lists are sorted, so membership and position come from one search.
    pos = np.minimum(np.searchsorted(pop_areas, sample.areas), len(pop_areas) - 1)
    found = pop_areas[pos] == sample.areas
    u_pop[pos[found]] = (gamma * resid_mean)[found]
    gamma_pop[pos[found]] = gamma[found]
    return u_pop, gamma_pop


def _poverty_line(threshold, y_vec: np.ndarray) -> float:
    """The poverty line: a number, or a function of the sample outcome as read."""
    z_val = float(threshold(y_vec)) if callable(threshold) else float(threshold)
    if not np.isfinite(z_val):
        # A NaN line makes every comparison false: no one would be counted poor.
        raise ValueError(f"threshold must give a finite poverty line, got {z_val}.")
    return z_val


def _ebp_point_estimates(
    sim_key, n_mc: int, fit: _EbpFit, buckets: list, area_effects: tuple, z_val: float, indicator_fns: tuple
) -> tuple:
    """Monte Carlo EBP of every indicator, one simulation per size bucket, scattered back
    to global area order. Every bucket gets the same key and its areas' global indices,
    so an area's draws do not depend on the bucketing."""
    u_pop, gamma_pop = area_effects
    n_pop = len(u_pop)
    estimates = tuple(np.zeros(n_pop) for _ in indicator_fns)
    beta = jnp.array(fit.beta_hat)
    for idx, Xb, mb in buckets:
        out = simulate_ebp_padded(
            sim_key,
            n_mc,
            jnp.array(Xb),
            jnp.array(mb),
            beta,
            jnp.array(u_pop[idx]),
            jnp.array(gamma_pop[idx]),
            fit.sigma_u,
            fit.sigma_e,
            fit.scale.lmbda,
            fit.scale.shift,
            z_val,
            indicator_fns=indicator_fns,
            transformation=fit.scale.kind,
            area_idx=jnp.array(idx),
            n_areas_total=n_pop,
        )
        for est, arr in zip(estimates, out):
            est[idx] = np.asarray(arr)
    return estimates


def _ebp_check_estimates(results_map: dict, y_vec: np.ndarray, kind: str) -> None:
    """Log indicators whose estimates dwarf the observed outcome; the numbers stay as they are."""
    y_scale = float(np.max(np.abs(y_vec))) if len(y_vec) else 0.0
    for name, est in results_map.items():
        wild = np.abs(est) > _PLAUSIBLE_FACTOR * y_scale
        if y_scale > 0 and np.any(wild):
            log.warning(
                f"Indicator '{name}': {int(np.sum(wild))} area estimate(s) exceed 10x the largest "
                f"observed outcome (max {np.max(np.abs(est)):.3g} vs observed {y_scale:.3g}). "
                f"The {kind!r} back-transformation amplifies extreme simulated draws, and unbounded "
                "indicators have no protection against this; their bootstrap MSEs are unreliable too. "
                "Consider a bounded indicator, transformation='log' or 'none', or a larger n_mc. "
                "See the 'indicators' note in UnitLevel.ebp."
            )


def _ebp_bootstrap_mse(
    mse_key, n_reps: int, n_mc: int, fit: _EbpFit, sample: _EbpSample, pop: _EbpPopulation, buckets: list,
    z_val: float, indicators: list, names: list,
) -> dict:
    """Parametric-bootstrap MSE per indicator and population area; zeros without replicates."""
    n_pop = len(pop.areas)
    mses = {name: np.zeros(n_pop) for name in names}
    if n_reps <= 0:
        return mses
    log.info(f"Running bootstrap with {n_reps} reps...")
    smp = _padded_sample(
        sample.frame, sample.area_col, sample.feature_names, sample.areas, pop.areas, intercept=True
    )
    n_missing = len(sample.areas) - len(smp.area_idx_in_pop)
    if n_missing:
        log.warning(
            f"Bootstrap: {n_missing} sample areas were not found in the population data. "
            "They will be excluded from the MSE refitting step."
        )
    X_pop, mask_pop = _padded_population(pop, np.arange(n_pop))
    boot = mse_bootstrap_ebp(
        mse_key,
        n_reps,
        n_mc,
        jnp.array(smp.X),
        jnp.array(smp.mask),
        jnp.array(X_pop),
        jnp.array(mask_pop),
        jnp.array(smp.area_idx_in_pop),
        jnp.array(fit.beta_hat),
        fit.sigma_u,
        fit.sigma_e,
        fit.scale.lmbda,
        fit.scale.shift,
        z_val,
        indicators=indicators,
        progress_bar=False,
        transformation=fit.scale.kind,
        pop_buckets=tuple((jnp.array(idx), jnp.array(Xb), jnp.array(mb)) for idx, Xb, mb in buckets),
    )
    for name in names:
        if name in boot:
            mses[name] = np.asarray(boot[name])
    return mses


def _ebp_result(
    y: str, fit: _EbpFit, sample: _EbpSample, pop: _EbpPopulation, estimates: dict, mses: dict
) -> SAEResults:
    """The result record: predictions on the outcome's scale, the model of the transformed outcome."""
    predictions = _prediction_rows(pop.areas, _label_map(pop.labels, sample.area_col), estimates, mses)
    su2, se2 = fit.sigma_u**2, fit.sigma_e**2
    stats = SAEStats(
        method="REML",
        n_obs=fit.n_obs,
        n_areas=len(pop.areas),
        sigma_u=float(fit.sigma_u),
        sigma_e=float(fit.sigma_e),
        log_likelihood=float(fit.log_ll),
        icc=float(su2 / (su2 + se2)),
        aic=float(fit.aic),
        bic=float(fit.bic),
        kic=float(fit.kic),
    )
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=f"EBP ({fit.scale.kind})",
        stats=stats,
        fixed_effects=_fixed_effect_rows(["Intercept", *sample.feature_names], fit.beta_hat, fit.beta_se),
        random_effects=RandomEffect("Area", "Normal", float(fit.sigma_u), 0.0),
        prediction=sort_predictions(predictions),
        _area_dtype=pop.labels.schema[_LABEL],
    )


class UnitLevel:
    """Unit-level small area estimation on survey microdata: the Battese-Harter-Fuller
    nested-error EBLUP (`eblup`) and the Molina-Rao empirical best predictor (`ebp`).

    The model holds the microdata only (one row per sampled unit with the outcome,
    the covariates and an area identifier). The population frame, a census or one row
    per area with covariate means, belongs to one estimation and is passed to each fit
    as ``pop_data``.

    A survey ``orvo.Sample`` is not accepted: the nested-error model is unweighted, so
    a sample's design would have no role in the fit. Pass its ``.data`` instead.
    """

    __slots__ = ("_data", "fitted")

    def __init__(self, data: pl.DataFrame | pl.LazyFrame) -> None:
        if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
            raise TypeError(
                "UnitLevel takes a Polars DataFrame or LazyFrame of survey microdata. "
                "To start from a orvo.Sample, pass its `.data`."
            )
        self._data: pl.LazyFrame = data.lazy()
        self.fitted: SAEResults | None = None

    def eblup(
        self,
        y: str,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        pop_size: str | None = None,
        method: Literal["reml", "ml"] = "reml",
        intercept: bool = True,
        mse: Literal["analytical", "bootstrap"] = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF)."""
        raise NotImplementedError

    def ebp(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: Literal["boxcox", "log", "none"] = "boxcox",
        boxcox_param: float | None = None,
        boxcox_bounds: tuple[float, float] = (-2.0, 2.0),
        transform_shift: float = 0.0,
        indicators: str | Indicator | Callable | Sequence[str | Indicator | Callable] = (
            Indicator.POVERTY_HEADCOUNT,
            Indicator.POVERTY_GAP,
        ),
        threshold: float | Callable[[np.ndarray], float],
        n_mc: int = 200,
        n_reps: int = 100,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        max_iter: int = 100,
        tol: float = 1e-4,
    ) -> SAEResults:
        """Empirical best predictor (Molina-Rao) of poverty and inequality indicators.

        The outcome ``y`` plus ``transform_shift`` is transformed ("boxcox", with its
        parameter estimated by profile REML unless ``boxcox_param`` is given; "log";
        or "none") and the nested-error model is fitted to it by REML. For every area
        of the unit-level census ``pop_data``, ``n_mc`` censuses are simulated from
        the conditional distribution given the sample, back-transformed, and each
        indicator is averaged over them. MSEs come from a parametric bootstrap of
        ``n_reps`` replicates (0 skips it and reports MSE 0.0). ``threshold`` is the
        poverty line, or a function of the sample outcome that returns it.

        ``indicators``: names ("mean", "median", "headcount"/"fgt0", "gap"/"fgt1",
        "severity"/"fgt2", "gini", "qsr"), ``Indicator`` members, or functions
        ``fn(y, mask, N_i, threshold)`` written with JAX operations that return one
        value per area row of the padded outcomes ``y`` (results are named after the
        function). Unbounded indicators (mean, median, quintile share ratio) are
        sensitive to extreme back-transformed draws, notably under Box-Cox with a
        small parameter; the headcount, gap, severity and Gini are bounded. Results
        that exceed 10 times the largest observed outcome are reported in a warning.

        The statistics, fixed effects and random effect of the result describe the
        model of the transformed outcome; the predictions are on the outcome's scale.
        """
        area_col = area.name if hasattr(area, "name") else str(area)
        transformation = options.normalize(transformation, options.TRANSFORMATION, "transformation")
        feature_exprs, _ = resolve_model_features(x, self._data)
        indicators = list(indicators) if isinstance(indicators, (list, tuple)) else [indicators]
        indicator_fns, names = _ebp_indicators(indicators)

        sample = _ebp_sample(self._data, area_col, y, feature_exprs, drop_nulls)
        scale, model = _ebp_transform(sample, y, transformation, boxcox_param, boxcox_bounds, transform_shift)
        fit = _ebp_fit(scale, model, sample, tol, max_iter)
        pop = _ebp_population(pop_data, area_col, feature_exprs, sample.feature_names, drop_nulls)
        _check_shared_areas(sample.areas, pop.areas, area_col)
        buckets = _ebp_buckets(pop)

        sim_key, mse_key = jax.random.split(_rng_key(rstate))
        z_val = _poverty_line(threshold, sample.y)
        area_effects = _ebp_area_effects(model, sample, fit, pop.areas)
        simulated = _ebp_point_estimates(sim_key, n_mc, fit, buckets, area_effects, z_val, tuple(indicator_fns))
        estimates = dict(zip(names, simulated))
        _ebp_check_estimates(estimates, sample.y, transformation)
        mses = _ebp_bootstrap_mse(mse_key, n_reps, n_mc, fit, sample, pop, buckets, z_val, indicators, names)
        return _ebp_result(y, fit, sample, pop, estimates, mses)
