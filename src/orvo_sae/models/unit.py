import logging
from typing import Callable, NamedTuple, Sequence

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import polars.selectors as cs
from polars.exceptions import ColumnNotFoundError

from orvo import RE, Feature, ModelError, RandomState, seed_from_random_state

from orvo_sae.core import options
from orvo_sae.core.containers import FixedEffect, RandomEffect, SAEPred, SAEResults, SAEStats
from orvo_sae.core.enumerations import Indicator
from orvo_sae.core.utils import (
    CategoricalTerm,
    resolve_model_terms,
    seed_key,
    size_buckets,
    sort_predictions,
    two_sided_p_value,
)
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from orvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    PaddedSample,
    SampleRows,
    _resolve_indicators,
    mse_bootstrap_bhf,
    mse_bootstrap_ebp_census,
)
from orvo_sae.kernels.optimization.lmm import (
    VarianceComponents,
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
    reml_fit_program,
)
from orvo_sae.kernels.prediction import unit_eblup_effects
from orvo_sae.kernels.simulations import ebp_monte_carlo
from orvo_sae.kernels.simulations.ebp_monte_carlo import ebp_estimates_program, indicator_keys, is_native_indicator
from orvo_sae.kernels.simulations.native import CensusRows
from orvo_sae.kernels.transformations.boxcox import Transformation, boxcox_transform
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda
from orvo_sae.models import _inputs
from orvo_sae.models._program_store import compiled_call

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


def _area_identifiers(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """The distinct identifiers of column `col`, sorted in the caller's type (nulls
    first), as standardised text in `col` and as the caller's value in `_LABEL`."""
    # Distinct values first, so standardising touches one row per area.
    distinct = lf.select(pl.col(col).unique().sort(nulls_last=False)).with_columns(pl.col(col).alias(_LABEL))
    return _standardize_area_col(distinct, col)


def _area_labels(lf: pl.LazyFrame, col: str) -> pl.LazyFrame:
    """Map each standardized area id back to the caller's value, in the caller's dtype."""
    return _area_identifiers(lf, col).unique(subset=col, keep="first", maintain_order=True)


def _labels_of(identifiers: pl.DataFrame, col: str) -> pl.DataFrame:
    """The label frame of collected `_area_identifiers`: the first of each standardised id."""
    return identifiers.unique(subset=col, keep="first", maintain_order=True)


def _label_map(labels: pl.DataFrame, col: str) -> dict:
    return dict(zip(labels[col].to_list(), labels[_LABEL].to_list()))


def _padded_sample(
    df_sample: pl.DataFrame,
    area_col: str,
    feature_names: Sequence[str],
    sample_areas: Sequence[str],
    pop_areas: Sequence[str],
    intercept: bool = True,
) -> PaddedSample:
    """Lay the sample out for the unit-level bootstraps.

    `sample_areas` are the sorted standardised sample identifiers and `pop_areas` the
    sorted population ones; blocks follow the sorted sample identifiers, as host (NumPy)
    arrays, and a sample area missing from the population gets no block.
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
            matrices.append(_matrix(group, feature_names))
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
    return PaddedSample(X, mask, area_idx)


# Normal quantile of the reported 95% intervals.
_Z95 = 1.96
# Seeds drawn when the caller gives no random state lie in [0, 2**30).
_SEED_BOUND = 1073741824
# Both fits refuse a non-converged variance fit with this text.
_FIT_FAILED_DETAIL = (
    "The REML/ML optimizer did not converge, so the variance components are unreliable. "
    "A non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP "
    "to a synthetic regression with no borrowing of strength — worth failing on rather "
    "than reporting. Try rescaling the outcome, dropping collinear covariates, or raising max_iter."
)


def _rng_key(rstate):
    """One JAX key per fit: an int is the seed itself, None draws one from NumPy's
    global generator, any other random state goes through the parent package."""
    if rstate is None:
        seed = np.random.randint(0, _SEED_BOUND)
    elif isinstance(rstate, int):
        seed = rstate
    else:
        seed = seed_from_random_state(rstate)
    return seed_key(seed)


def _prediction_rows(pop_areas, area_label, estimates: dict, mses: dict, names=None) -> list:
    """One `SAEPred` per population area and requested indicator, area-major, indicators
    in the order of `names` (default: of `estimates`; a name listed twice gives two
    rows); symmetric normal intervals on the indicator's own scale."""
    rows = []
    for i, area_name in enumerate(pop_areas):
        for name in estimates if names is None else names:
            val = float(estimates[name][i])
            mse_val = float(mses[name][i])
            rmse = np.sqrt(mse_val)
            rows.append(
                SAEPred(
                    area=area_label[area_name],
                    indicator=name,
                    pred=val,
                    mse=mse_val,
                    # Signed on purpose: a zero or negative estimate has no meaningful CV.
                    # An MSE that was not computed (NaN) leaves the CV unknown too.
                    cv=float(rmse / val) if val > 0 or np.isnan(mse_val) else 0.0,
                    lci=float(val - _Z95 * rmse),
                    uci=float(val + _Z95 * rmse),
                )
            )
    return rows


def _fixed_effect_rows(names, beta_hat, beta_se) -> list:
    """z-tests of the fixed effects, with normal-tail p-values."""
    rows = []
    for name, b, s in zip(names, beta_hat, beta_se):
        z = b / s if s > 0 else 0.0
        rows.append(
            FixedEffect(
                term=name,
                est=float(b),
                se=float(s),
                t_score=float(z),
                p_value=float(two_sided_p_value(z)) if s > 0 else 1.0,
                lci=float(b - _Z95 * s),
                uci=float(b + _Z95 * s),
            )
        )
    return rows


# Error messages list at most this many areas, then say how many more there are.
_MAX_LISTED_AREAS = 10


def _area_list(areas) -> str:
    shown = ", ".join(str(a) for a in areas[:_MAX_LISTED_AREAS])
    extra = len(areas) - _MAX_LISTED_AREAS
    return f"{shown} and {extra} more" if extra > 0 else shown


def _column_list(columns) -> str:
    return ", ".join(f"'{c}'" for c in columns)


def _matrix(df: pl.DataFrame, columns: Sequence[str]) -> np.ndarray:
    """The named columns as a float64 matrix; nulls become NaN.

    A frame of zero columns reports zero rows, so an intercept-only model would lose
    its rows; its covariate block is (rows, 0) instead.
    """
    if not columns:
        return np.empty((df.height, 0))
    # Column by column: a cast of one series runs no query, a select on the frame does.
    return np.column_stack([df[c].cast(pl.Float64).to_numpy() for c in columns])


def _stored_matrix(df: pl.DataFrame, columns: Sequence[str]) -> np.ndarray:
    """The named columns as one matrix in the type Polars gives them (nulls as NaN
    only in float columns); (rows, 0) for no columns, like `_matrix`."""
    return df.select(columns).to_numpy() if columns else np.empty((df.height, 0))


class _DataTexts(NamedTuple):
    """How one fit words the errors of its data checks: the EBLUP's texts and the
    EBP's differ, the checks do not."""

    missing_sample: str  # title: a selected column is not in the sample
    empty_sample: tuple[str, str]  # title and detail: no sample rows
    missing_population: str  # detail before the Polars error: a column is not in pop_data
    empty_population: str  # detail; {left} tells whether rows were dropped
    null_area: str  # detail: {n} rows of {frame} have a null in the area column {col}
    sample: str  # the two frames as the texts name them
    population: str


_EBLUP_TEXTS = _DataTexts(
    missing_sample="Missing columns",
    empty_sample=("Empty dataset", "Dataset empty after dropping nulls."),
    missing_population="",
    empty_population=(
        "pop_data has no rows (after dropping nulls, when drop_nulls=True). Pass the "
        "population census, or one row per area with covariate means and pop_size."
    ),
    null_area=(
        "The area column '{col}' of {frame} has {n} null value(s), which belong to no area. "
        "Pass drop_nulls=True to drop those rows, or fill in their areas."
    ),
    sample="the sample",
    population="pop_data",
)

_EBP_TEXTS = _DataTexts(
    missing_sample="Missing Sample Columns",
    empty_sample=("Empty Dataset", "Sample data is empty after dropping nulls."),
    missing_population="Population data is missing columns required by the model formula.\nDetails: ",
    empty_population="Population data has no rows{left}; the EBP simulates every area's census from it.",
    null_area=(
        "{n} row(s) of the {frame} have no value in the area column '{col}', so they cannot "
        "be assigned to an area. Fill them in, or pass drop_nulls=True to drop them."
    ),
    sample="sample",
    population="population data",
)


def _reject_null_areas(n_null: int, area_col: str, frame: str, texts: _DataTexts) -> None:
    if n_null:
        raise ModelError(
            title="Missing area identifiers",
            detail=texts.null_area.format(n=n_null, col=area_col, frame=frame),
        )


def _reject_empty_population(n_rows: int, drop_nulls: bool, texts: _DataTexts) -> None:
    if n_rows == 0:
        left = " left after dropping nulls" if drop_nulls else ""
        raise ModelError(title="Empty population", detail=texts.empty_population.format(left=left))


def _nan_area_as_null(lf: pl.LazyFrame, area_col: str) -> pl.LazyFrame:
    """A NaN identifier names no area, like a null, rather than an area called "NaN"."""
    return lf.with_columns((cs.by_name(area_col) & cs.float()).fill_nan(None))


def _collect_sample(
    data: pl.LazyFrame,
    area_col: str,
    y: str,
    feature_exprs: Sequence[pl.Expr],
    drop_nulls: bool,
    texts: _DataTexts,
) -> pl.DataFrame:
    """Select area, outcome and covariates from the microdata and collect them once.

    The area column comes back as standardised text and the rows sorted by it; the
    sort is stable, so each area keeps its units in frame order (the bootstrap
    layout, and with it the random numbers of a seed, depend on that order).
    Raises `ModelError` for a missing column, an empty sample and a null area.
    """
    try:
        query = _standardize_area_col(
            _nan_area_as_null(data.select(pl.col(area_col), pl.col(y), *feature_exprs), area_col), area_col
        )
        if drop_nulls:
            query = query.drop_nulls()
        # The in-memory engine answers a sample-sized query several times faster than
        # the streaming one.
        df_sample, identifiers = pl.collect_all(
            [query.sort(area_col, maintain_order=True), _area_identifiers(data, area_col)],
            engine="in-memory",
        )
    except ColumnNotFoundError as exc:
        # Raised inside the handler, so the Polars error naming the columns stays
        # attached as context.
        raise ModelError(title=texts.missing_sample, detail=str(exc))
    if df_sample.height == 0:
        raise ModelError(title=texts.empty_sample[0], detail=texts.empty_sample[1])
    _reject_null_areas(df_sample[area_col].null_count(), area_col, texts.sample, texts)
    _inputs.reject_area_collisions(identifiers, area_col, _LABEL, "the sample")
    _check_sample_values(df_sample, area_col, y)
    return df_sample


def _check_sample_values(df_sample: pl.DataFrame, area_col: str, y: str) -> None:
    """Outcome and covariates must be finite numbers, and the outcome must vary."""
    columns = {c: c for c in df_sample.columns if c != area_col}
    _inputs.reject_non_numeric(df_sample.schema, columns)
    area_ids = df_sample[area_col].to_numpy()
    _inputs.reject_missing_values(df_sample, columns, area_ids)
    _inputs.reject_infinite(df_sample, columns, area_ids)
    _inputs.reject_constant_outcome(df_sample[y].cast(pl.Float64).to_numpy(), y)


class _SampleArrays(NamedTuple):
    """The sample as arrays, row-aligned with the collected frame."""

    y_vec: np.ndarray  # (n,) outcome
    X_raw: np.ndarray  # (n, k) covariates, no intercept column
    unique_areas: np.ndarray  # sorted distinct identifiers
    area_indices: np.ndarray  # (n,) position of each unit's area in unique_areas


def _sample_arrays(
    df_sample: pl.DataFrame, area_col: str, y_vec: np.ndarray, X_raw: np.ndarray
) -> _SampleArrays:
    """0-based area indices for the outcome and covariates of `df_sample` (checked by
    `_collect_sample`); refuses a sample that cannot separate the variance components."""
    area_vec = df_sample[area_col].to_numpy()
    # Areas are ordered and indexed by their standardised text, never by the
    # caller's values: "10" comes before "9".
    unique_areas = np.unique(area_vec)
    area_indices = np.searchsorted(unique_areas, area_vec)
    _inputs.reject_unidentified_variances(area_indices, len(unique_areas), unique_areas)
    return _SampleArrays(y_vec, X_raw, unique_areas, area_indices)


class _UnitDesign(NamedTuple):
    """Outcome and design, unscaled and scaled for the optimiser."""

    y_vec: np.ndarray
    X_mat_raw: np.ndarray  # (n, p): a leading column of ones with an intercept
    y_scaled: np.ndarray
    X_mat_scaled: np.ndarray
    y_std: float
    names: list  # fixed-effect terms in column order


def _std_or_one(a: np.ndarray, axis=None):
    # A constant column is left unscaled rather than divided by zero.
    sd = np.std(a, axis=axis)
    return np.where(sd == 0, 1.0, sd)


def _unit_design(
    y_vec: np.ndarray, X_raw: np.ndarray, feature_names: Sequence[str], intercept: bool
) -> _UnitDesign:
    """Design matrices and the outcome scaled to order one.

    With an intercept, outcome and covariates are centred and scaled: a shift of
    either is absorbed by the intercept. Without one they are only scaled: a centred
    fit would be a model with an intercept, whose variance components belong to
    another model than the one reported. Only the scale of the outcome matters
    afterwards, since the fixed effects are recomputed on the unscaled data.
    """
    n, p = len(y_vec), X_raw.shape[1] + (1 if intercept else 0)
    if n <= p:
        raise ModelError(
            title="Too few sample units",
            detail=(
                f"The sample has {n} units for {p} fixed effects; the fit needs more units "
                "than fixed effects. Use fewer covariates or a larger sample."
            ),
        )
    y_std = float(_std_or_one(y_vec))
    X_stds = _std_or_one(X_raw, axis=0)
    if intercept:
        y_scaled = (y_vec - y_vec.mean()) / y_std
        X_scaled = (X_raw - X_raw.mean(axis=0)) / X_stds
        ones = np.ones((n, 1))
        return _UnitDesign(
            y_vec,
            np.hstack([ones, X_raw]),
            y_scaled,
            np.hstack([ones, X_scaled]),
            y_std,
            ["Intercept", *feature_names],
        )
    return _UnitDesign(y_vec, X_raw, y_vec / y_std, X_raw / X_stds, y_std, list(feature_names))


class _UnitFit(NamedTuple):
    """A nested-error fit in the units of the caller's outcome and covariates."""

    sigma_u: float
    sigma_e: float
    beta_hat: np.ndarray
    beta_cov: np.ndarray
    beta_se: np.ndarray
    neg_2_ll: float  # -2 log-likelihood (restricted for REML) without its 2*pi term


def _start_values(design: _UnitDesign) -> np.ndarray:
    """Both log standard deviations start at half the OLS residual spread."""
    try:
        ols_beta = np.linalg.lstsq(design.X_mat_scaled, design.y_scaled, rcond=None)[0]
        init_sigma = 0.5 * np.sqrt(np.var(design.y_scaled - design.X_mat_scaled @ ols_beta))
    except np.linalg.LinAlgError:
        init_sigma = np.nan
    if not np.isfinite(init_sigma):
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


def _fit_unit_model(
    design: _UnitDesign,
    area_indices: np.ndarray,
    n_areas: int,
    method: str,
    tol: float,
    max_iter: int,
) -> _UnitFit:
    """REML or ML fit of the variance components on the scaled problem, then the GLS
    fixed effects and the likelihood on the unscaled data at the same components."""
    success, sigmas, neg_2_ll, beta_hat, beta_cov = jax.device_get(
        compiled_call(
            _fit_program,
            _start_values(design),
            design.X_mat_scaled,
            design.y_scaled,
            design.X_mat_raw,
            design.y_vec,
            area_indices,
            design.y_std,
            n_areas=n_areas,
            method=method,
            tol=tol,
            max_iter=max_iter,
        )
    )
    if not success:
        raise ModelError(
            title="Optimization failed",
            detail=_FIT_FAILED_DETAIL,
        )
    sigma_e, sigma_u = float(sigmas[0]), float(sigmas[1])
    return _UnitFit(
        sigma_u, sigma_e, beta_hat, beta_cov, np.sqrt(np.diag(beta_cov)), float(neg_2_ll)
    )


def _collect_population(
    pop_data: pl.DataFrame | pl.LazyFrame,
    area_col: str,
    selection: Sequence[pl.Expr],
    drop_nulls: bool,
    texts: _DataTexts,
    shown: dict | None = None,
) -> tuple[pl.DataFrame, pl.DataFrame]:
    """Collect the population selection and its area label frame in one pass.

    `selection` are the columns after the area column, which comes back with the
    caller's own values (see `_area_codes`); the label frame covers every row of
    `pop_data`, dropped ones included. Raises `ModelError` for a missing column, an
    empty population, a null area, colliding identifiers and a non-numeric column
    (named as in `shown` when the selection renamed it).
    """
    try:
        lf_pop = _nan_area_as_null(pop_data.lazy().select(pl.col(area_col), *selection), area_col)
        if drop_nulls:
            lf_pop = lf_pop.drop_nulls()
        # Row-wise, so the result is as large as the selection whichever engine runs
        # it; the in-memory one starts faster.
        df_pop, identifiers = pl.collect_all(
            [lf_pop, _area_identifiers(pop_data.lazy(), area_col)], engine="in-memory"
        )
    except ColumnNotFoundError as exc:
        raise ModelError(title="Missing Population Columns", detail=texts.missing_population + str(exc))
    _reject_empty_population(df_pop.height, drop_nulls, texts)
    _reject_null_areas(df_pop[area_col].null_count(), area_col, texts.population, texts)
    _inputs.reject_area_collisions(identifiers, area_col, _LABEL, texts.population)
    labels = _labels_of(identifiers, area_col)
    shown = shown or {}
    _inputs.reject_non_numeric(
        df_pop.schema, {c: shown.get(c, c) for c in df_pop.columns if c != area_col}, texts.population
    )
    return df_pop, labels


def _area_codes(ids: pl.Series) -> tuple[np.ndarray, np.ndarray]:
    """The sorted distinct standardised identifiers of `ids` (no nulls), and for each
    row the position of its identifier among them.

    The text standardisation runs once per distinct value rather than once per row:
    a census holds few areas and many units.
    """
    distinct = ids.unique()
    standardized = _standardize_area_col(distinct.to_frame(), ids.name).to_series()
    areas = standardized.unique().sort().to_numpy()
    position = np.searchsorted(areas, standardized.to_numpy())
    return areas, ids.replace_strict(distinct, position, return_dtype=pl.Int64).to_numpy()


def _reject_non_finite(df: pl.DataFrame, columns: Sequence[str]) -> None:
    """Nulls follow the fits' own rules (dropped or skipped); NaN and infinities would
    pass into the estimates."""
    if not columns:
        return
    flags = df.select((~pl.col(c).cast(pl.Float64).is_finite()).any() for c in columns).row(0)
    _reject_non_finite_columns([c for c, flag in zip(columns, flags) if flag])


def _reject_non_finite_columns(bad: Sequence[str]) -> None:
    if bad:
        raise ModelError(
            title="Population data contains NaNs",
            detail=(
                f"NaN or infinite values found in the population column(s) {_column_list(bad)}. "
                "Clean them in pop_data: drop_nulls=True drops nulls, not NaN."
            ),
        )


class _EblupPopulation(NamedTuple):
    """One row per population area, in the order of `pop_areas`."""

    pop_agg: pl.DataFrame  # area column and the covariate means
    pop_areas: np.ndarray
    area_label: dict  # standardised identifier -> the caller's value
    area_dtype: pl.DataType  # the caller's type of the area column
    N_i: np.ndarray  # float64 population sizes
    N_i_for_boot: np.ndarray  # float64 sizes handed to the bootstrap
    # True for a census with one row per area: its sizes say nothing, so the
    # bootstrap takes the population as infinite.
    sizes_unknown: bool


def _eblup_population(
    pop_data: pl.DataFrame | pl.LazyFrame,
    area_col: str,
    feature_names: Sequence[str],
    categoricals: Sequence[CategoricalTerm],
    pop_size: str | None,
    drop_nulls: bool,
) -> _EblupPopulation:
    """Population sizes and covariate means per area, from a census (one row per
    unit) or, when `pop_size` names a size column, from one row per area."""
    if pop_size:
        pop_agg, N_i, labels = _area_rows(pop_data, area_col, feature_names, categoricals, pop_size, drop_nulls)
        sizes_unknown = False
    else:
        pop_agg, N_i, labels = _census_by_area(pop_data, area_col, feature_names, categoricals, drop_nulls)
        sizes_unknown = bool(N_i.max() <= 1)
    pop_areas = pop_agg[area_col].to_numpy()
    N_i_for_boot = np.ones(len(pop_areas)) if sizes_unknown else N_i
    area_label = _label_map(labels, area_col)
    _reject_impossible_sizes(N_i, pop_areas, area_label, pop_size)
    _reject_missing_means(pop_agg, area_col, feature_names, area_label)
    return _EblupPopulation(
        pop_agg, pop_areas, area_label, labels.schema[_LABEL], N_i, N_i_for_boot, sizes_unknown
    )


def _area_rows(pop_data, area_col, feature_names, categoricals, pop_size, drop_nulls):
    """One row per area with its covariate means and its size, sorted by area."""
    _require_area_shares(pop_data, categoricals)
    # The size column may share its name with a covariate; the library's copy of it
    # gets a name of its own.
    size = _inputs.fresh_name("N_i", [area_col, *feature_names])
    selection = [*(pl.col(c) for c in feature_names), pl.col(pop_size).alias(size)]
    df_pop, labels = _collect_population(
        pop_data, area_col, selection, drop_nulls, _EBLUP_TEXTS, shown={size: pop_size}
    )
    _reject_non_finite(df_pop, feature_names)
    pop_areas, rows = _area_codes(df_pop[area_col])
    if df_pop.height != len(pop_areas):
        raise ModelError(
            title="Population data not aggregated",
            detail=(
                f"pop_size={pop_size!r} expects one row per area with the area's covariate "
                f"means, but pop_data has {df_pop.height} rows for {len(pop_areas)} areas. "
                "Aggregate it first, or drop pop_size to pass unit-level microdata."
            ),
        )
    # One row per area: ordered by area, the rows' identifiers are `pop_areas` itself.
    by_area = df_pop[np.argsort(rows)]
    pop_agg = pl.DataFrame(
        [pl.Series(area_col, pop_areas, dtype=pl.String), *(by_area[c] for c in feature_names)]
    )
    return pop_agg, by_area[size].cast(pl.Float64).to_numpy(), labels


def _require_area_shares(pop_data, categoricals: Sequence[CategoricalTerm]) -> None:
    """One row per area cannot say how an area's units spread over a categorical's
    levels: the shares must be given as columns."""
    if not categoricals:
        return
    names = set(pop_data.lazy().collect_schema().names())
    missing = [c for term in categoricals for c in term.columns if c not in names]
    if missing:
        terms = [term.name for term in categoricals if set(term.columns) - names]
        raise ModelError(
            title="Missing Population Columns",
            detail=(
                f"With pop_size, pop_data holds one row per area, so each categorical covariate "
                f"({_column_list(terms)}) needs the share of the area's units at each of its "
                f"non-reference levels, as the columns {_column_list(missing)}. Add them, or pass "
                "the unit-level census without pop_size."
            ),
        )


def _census_by_area(pop_data, area_col, feature_names, categoricals, drop_nulls):
    """A census reduced to one row per area, sorted by area: each covariate's mean over
    the units where it is not null, with the unit counts and the label frame.

    Units are grouped by the caller's own identifiers first and the groups that
    standardise alike (7, 7.0, "007") merged after, so the text standardisation runs
    once per distinct identifier rather than once per unit, and only one row per
    area leaves Polars. A categorical covariate is built from the census's own column
    when it has one. Raises `ModelError` for a missing column, a null area, an empty
    census, colliding identifiers, unseen categorical levels, and non-numeric, NaN or
    infinite covariate values.
    """
    # The library's working columns get names that no covariate or area column has.
    taken = [area_col, *feature_names]
    size = _inputs.fresh_name("N_i", taken)
    sums, counts, non_finite = (
        [_inputs.fresh_name(f"{_LABEL}_{kind}_{i}", taken) for i in range(len(feature_names))]
        for kind in ("sum", "count", "non_finite")
    )
    values = [pl.col(c).cast(pl.Float64) for c in feature_names]
    try:
        selection, from_census = _inputs.population_features(
            feature_names, categoricals, pop_data.lazy().collect_schema()
        )
        units = _nan_area_as_null(pop_data.lazy().select(pl.col(area_col), *selection), area_col)
        if drop_nulls:
            units = units.drop_nulls()
        _inputs.reject_non_numeric(
            units.collect_schema(), {c: c for c in feature_names}, _EBLUP_TEXTS.population
        )
        by_identifier = units.group_by(area_col).agg(
            pl.len().alias(size),
            *(v.sum().alias(name) for v, name in zip(values, sums)),
            *(v.count().alias(name) for v, name in zip(values, counts)),
            *((~v.is_finite()).any().alias(name) for v, name in zip(values, non_finite)),
        )
        by_area = (
            _standardize_area_col(by_identifier, area_col)
            .group_by(area_col)
            .agg(
                # Counts are UInt32 in Polars; a difference of two of them would wrap.
                pl.col(size).sum().cast(pl.Float64),
                *(
                    pl.when(pl.col(n).sum() > 0).then(pl.col(total).sum() / pl.col(n).sum()).alias(c)
                    for c, total, n in zip(feature_names, sums, counts)
                ),
                *(pl.col(name).any() for name in non_finite),
            )
            .sort(area_col)
        )
        queries = [by_area, _area_identifiers(pop_data.lazy(), area_col)]
        levels = _inputs.unseen_levels(pop_data.lazy(), from_census)
        by_area, identifiers, *unseen = pl.collect_all(
            queries + ([levels] if levels is not None else []), engine="in-memory"
        )
    except ColumnNotFoundError as exc:
        raise ModelError(
            title="Missing Population Columns", detail=_EBLUP_TEXTS.missing_population + str(exc)
        )
    if by_area[area_col].null_count():
        no_area = by_area.filter(pl.col(area_col).is_null())
        _reject_null_areas(int(no_area[size].sum()), area_col, _EBLUP_TEXTS.population, _EBLUP_TEXTS)
    _reject_empty_population(by_area.height, drop_nulls, _EBLUP_TEXTS)
    _inputs.reject_area_collisions(identifiers, area_col, _LABEL, _EBLUP_TEXTS.population)
    labels = _labels_of(identifiers, area_col)
    _inputs.reject_unseen_levels(unseen[0] if unseen else None, from_census, _EBLUP_TEXTS.population)
    _reject_non_finite_columns(
        [c for c, name in zip(feature_names, non_finite) if by_area[name].any()]
    )
    # Series taken out of the frame, which a `select` would run as one more query.
    pop_agg = pl.DataFrame([by_area[c] for c in (area_col, *feature_names)])
    return pop_agg, by_area[size].to_numpy(), labels


def _reject_missing_means(
    pop_agg: pl.DataFrame, area_col: str, feature_names, area_label: dict
) -> None:
    """A covariate with no value in an area (a null mean, or every census unit null)
    would give that area a NaN estimate."""
    if not any(pop_agg[c].null_count() for c in feature_names):
        return
    rows = pop_agg.filter(pl.any_horizontal(pl.col(c).is_null() for c in feature_names))
    if rows.height:
        columns = [c for c in feature_names if rows[c].null_count()]
        areas = [area_label[a] for a in rows[area_col].to_list()]
        raise ModelError(
            title="Missing population means",
            detail=(
                f"The population column(s) {_column_list(columns)} have no value for "
                f"area(s) {_area_list(areas)}. Pass drop_nulls=True to leave those rows "
                "out, or fill them in."
            ),
        )


def _reject_impossible_sizes(N_i: np.ndarray, pop_areas, area_label: dict, pop_size) -> None:
    """A population size is a finite number of at least 0, whether or not a bootstrap reads it."""
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(N_i) | (N_i < 0)
    if bad.any():
        listed = [f"{area_label[a]} (N={N_i[i]:g})" for i, a in enumerate(pop_areas) if bad[i]]
        raise ModelError(
            title="Invalid population sizes",
            detail=(
                f"The population size column {pop_size!r} is missing, NaN, infinite or negative "
                f"for area(s) {_area_list(listed)}. Sizes must be finite numbers of at least 0; "
                "correct them in pop_data."
            ),
        )


class _AlignedAreas(NamedTuple):
    """Sample aggregates aligned with the population areas (one row per area)."""

    n_i: np.ndarray  # sample size, 0 for an area without sample
    y_bar_s: np.ndarray  # sample mean of the outcome, 0.0 without sample
    X_pop_means: np.ndarray  # (areas, p): leading 1 with an intercept
    X_smp_means: np.ndarray  # (areas, p): leading 1 with an intercept, zeros without sample


def _align_areas(
    sample: _SampleArrays,
    area_col: str,
    feature_names: Sequence[str],
    population: _EblupPopulation,
    intercept: bool,
) -> _AlignedAreas:
    """Per-area sample counts and means, aligned row by row with the population.

    Computed on the sample's arrays rather than by a join of frames, so that no
    working column can meet a covariate of the same name.
    """
    n_sample_areas = len(sample.unique_areas)
    idx = sample.area_indices
    n_s = np.bincount(idx, minlength=n_sample_areas)
    y_sums = np.bincount(idx, weights=sample.y_vec, minlength=n_sample_areas)
    X_sums = np.column_stack(
        [np.bincount(idx, weights=col, minlength=n_sample_areas) for col in sample.X_raw.T]
    ) if sample.X_raw.shape[1] else np.zeros((n_sample_areas, 0))
    pop_areas = population.pop_areas
    n_pop = len(pop_areas)
    # Both identifier lists are sorted, so membership and position come from one search.
    pos = np.minimum(np.searchsorted(pop_areas, sample.unique_areas), max(n_pop - 1, 0))
    found = pop_areas[pos] == sample.unique_areas if n_pop else np.zeros(n_sample_areas, bool)
    if not found.any():
        raise ModelError(
            title="No common areas",
            detail=(
                f"None of the {n_sample_areas} sample areas is an area of "
                f"pop_data (column '{area_col}'), so every estimate would be synthetic. "
                "Identifiers are matched as text without surrounding blanks, a trailing '.0' "
                "or leading zeros (7, 7.0 and '007' match); check that both frames identify "
                "areas the same way."
            ),
        )
    rows = pos[found]
    n_i = np.zeros(n_pop, dtype=np.int64)
    n_i[rows] = n_s[found]
    y_bar_s = np.zeros(n_pop)
    y_bar_s[rows] = y_sums[found] / n_s[found]
    X_smp_means = np.zeros((n_pop, len(feature_names)))
    X_smp_means[rows] = X_sums[found] / n_s[found][:, None]
    X_pop_means = _matrix(population.pop_agg, feature_names)
    if intercept:
        ones = np.ones((n_pop, 1))
        X_pop_means = np.hstack([ones, X_pop_means])
        X_smp_means = np.hstack([ones, X_smp_means])
    return _AlignedAreas(n_i, y_bar_s, X_pop_means, X_smp_means)


def _check_bootstrap_sizes(population: _EblupPopulation, n_i: np.ndarray) -> None:
    """The bootstrap draws N_i - n_i non-sampled units per area: each size must be
    positive and hold its sample. Sizes of at most 1 everywhere mean an infinite
    population, where the sizes are not read."""
    N_i = population.N_i_for_boot
    if N_i.max(initial=0.0) <= 1:
        return
    bad = (N_i <= 0) | (N_i < n_i)
    if bad.any():
        listed = [
            f"{population.area_label[a]} (N={N_i[i]:g}, n={n_i[i]})"
            for i, a in enumerate(population.pop_areas)
            if bad[i]
        ]
        raise ModelError(
            title="Invalid population sizes",
            detail=(
                "Each area's population size must be finite, positive and at least its "
                f"number of sample units, which fails for area(s) {_area_list(listed)}. "
                "Correct the sizes (pop_size, or the census rows) in pop_data."
            ),
        )


def _eblup_estimates(aligned: _AlignedAreas, fit: _UnitFit) -> np.ndarray:
    """mu_i = Xbar_pop_i'beta + u_i; u_i = 0 without sample, which leaves the synthetic estimate."""
    u_hat, _ = unit_eblup_effects(
        VarianceComponents(fit.sigma_e, fit.sigma_u),
        aligned.n_i.astype(np.float64),
        aligned.y_bar_s - aligned.X_smp_means @ fit.beta_hat,
    )
    return aligned.X_pop_means @ fit.beta_hat + u_hat


def _bootstrap_mse(
    layout: PaddedSample,
    X_pop_means: np.ndarray,
    N_i_for_boot: np.ndarray,
    fit: _UnitFit,
    n_reps: int,
    rstate,
    intercept: bool,
) -> np.ndarray:
    """Parametric-bootstrap MSE of every population area's EBLUP."""
    log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
    mse_est = mse_bootstrap_bhf(
        _rng_key(rstate),
        n_reps,
        layout.X,
        layout.mask,
        X_pop_means,
        N_i_for_boot,
        layout.area_idx_in_pop,
        fit.beta_hat,
        fit.sigma_u,
        fit.sigma_e,
        progress_bar=False,
        has_intercept=intercept,
        run_program=compiled_call,
    )
    return np.asarray(mse_est)


def _analytical_mse(
    aligned: _AlignedAreas, fit: _UnitFit, n_obs: int, n_sample_areas: int
) -> np.ndarray:
    """g1 + g2 + 2 g3 per population area, with the crude asymptotic variances
    2 sigma^4 / df of the two variance estimators (n - p units, sample areas)."""
    log.info("Computing Analytical MSE (Prasad-Rao)...")
    sigma_u2, sigma_e2 = fit.sigma_u**2, fit.sigma_e**2
    var_var_e = 2.0 * sigma_e2**2 / (n_obs - len(fit.beta_hat))
    var_var_u = 2.0 * sigma_u2**2 / n_sample_areas
    mse_est = compiled_call(
        analytical_mse_bhf,
        sigma_u2,
        sigma_e2,
        fit.beta_cov,
        aligned.X_pop_means,
        aligned.n_i.astype(np.float64),
        # Ordered (sigma_e2, sigma_u2), as the kernel reads it.
        np.array([[var_var_e, 0.0], [0.0, var_var_u]]),
        aligned.X_smp_means,
    )
    return np.asarray(mse_est)


def _unit_fit_statistics(method: str, fit: _UnitFit, n_obs: int, n_areas: int) -> SAEStats:
    """Information criteria from the log-likelihood of the fitted criterion (restricted
    for REML, with n - p units in its 2*pi term), counting p fixed effects and the two
    variance components."""
    p = len(fit.beta_hat)
    n_params = p + 2
    const_term = (n_obs - p if method == "REML" else n_obs) * np.log(2.0 * np.pi)
    neg_2_ll = fit.neg_2_ll + const_term
    sigma_u2, sigma_e2 = fit.sigma_u**2, fit.sigma_e**2
    return SAEStats(
        method=method,
        n_obs=n_obs,
        n_areas=n_areas,
        sigma_u=float(fit.sigma_u),
        sigma_e=float(fit.sigma_e),
        log_likelihood=float(-0.5 * neg_2_ll),
        aic=float(neg_2_ll + 2 * n_params),
        bic=float(neg_2_ll + n_params * np.log(n_obs)),
        kic=float(neg_2_ll + 3 * n_params),
        icc=float(sigma_u2 / (sigma_u2 + sigma_e2)),
    )


def _eblup_result(
    y: str,
    method: str,
    mse_type: str,
    fit: _UnitFit,
    names: Sequence[str],
    n_obs: int,
    population: _EblupPopulation,
    eblup_est: np.ndarray,
    mse_est: np.ndarray,
) -> SAEResults:
    predictions = _prediction_rows(
        population.pop_areas, population.area_label, {"Mean": eblup_est}, {"Mean": mse_est}
    )
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=f"BHF (EBLUP) - MSE: {mse_type.title()}",
        # Areas counted are the population's: one prediction each.
        stats=_unit_fit_statistics(method, fit, n_obs, len(population.pop_areas)),
        fixed_effects=_fixed_effect_rows(names, fit.beta_hat, fit.beta_se),
        random_effects=RandomEffect("Area", "Normal", float(fit.sigma_u), 0.0),
        prediction=sort_predictions(predictions),
        # Exports cast the labels back to the type of the population's area column.
        _area_dtype=population.area_dtype,
    )


# ---------------------------------------------------------------------------
# EBP (Molina-Rao) stages
# ---------------------------------------------------------------------------

# An estimate this many times the largest observed outcome is taken as implausible.
_PLAUSIBLE_FACTOR = 10.0


def _ebp_indicators(items: list) -> tuple[list, list]:
    """Indicator functions and result names for the caller's items, in request order.

    An unknown name is logged and skipped; two different functions under one name
    are refused, since the later one's results would replace the earlier one's.
    """

    def skip_unknown(name):
        log.warning(f"Indicator '{name}' not found in registry. Skipping.")

    fns, names = _resolve_indicators(items, skip_unknown)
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


def _ebp_sample(data: pl.LazyFrame, area_col: str, y: str, feature_exprs: list, drop_nulls: bool) -> _EbpSample:
    """Select, check and collect the sample: one read of the caller's microdata."""
    df_sample = _collect_sample(data, area_col, y, feature_exprs, drop_nulls, _EBP_TEXTS)
    feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
    # Not cast to float64 as the EBLUP's are: a threshold function sees the outcome as stored.
    arrays = _sample_arrays(
        df_sample, area_col, df_sample[y].to_numpy(), _stored_matrix(df_sample, feature_names)
    )
    return _EbpSample(
        df_sample, area_col, feature_names, arrays.y_vec, arrays.X_raw, arrays.unique_areas, arrays.area_indices
    )


class _EbpModelData(NamedTuple):
    y_trans: np.ndarray  # transformed outcome
    yt_std: float  # its population standard deviation (0 for a constant outcome)
    y_fit: np.ndarray  # standardised transformed outcome
    X_fit: np.ndarray  # [1, standardised covariates]


def _ebp_transform(
    sample: _EbpSample, y: str, kind: str, boxcox_param, boxcox_bounds, transform_shift
) -> tuple[Transformation, _EbpModelData]:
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
            X_est_s, y_shifted, sample.area_idx, len(sample.areas), interval=boxcox_bounds, run_program=compiled_call
        )
    if est_lambda is None:
        est_lambda = 0.0

    if kind == "boxcox":
        y_trans = np.asarray(compiled_call(boxcox_transform, y_shifted, np.float64(est_lambda)))
    elif kind == "log":
        y_trans = np.log(y_shifted)
    else:
        y_trans = y_shifted

    yt_std = np.std(y_trans)
    y_fit = (y_trans - np.mean(y_trans)) / (yt_std if yt_std != 0 else 1.0)
    X_s = np.std(sample.X, axis=0)
    X_s[X_s == 0] = 1.0
    X_fit = np.column_stack([np.ones(len(y_fit)), (sample.X - sample.X.mean(axis=0)) / X_s])
    return Transformation(kind, float(est_lambda), transform_shift), _EbpModelData(y_trans, yt_std, y_fit, X_fit)


class _EbpFit(NamedTuple):
    """REML fit of the transformed outcome, on its own (unstandardised) scale."""

    scale: Transformation
    beta_hat: np.ndarray  # intercept first
    beta_se: np.ndarray
    sigma_e: float
    sigma_u: float
    n_obs: int
    log_ll: float
    aic: float
    bic: float
    kic: float


def _ebp_fit(scale: Transformation, model: _EbpModelData, sample: _EbpSample, tol: float, max_iter: int) -> _EbpFit:
    """Fit by REML on the standardised scale, then evaluate beta and the likelihood unscaled."""
    n_areas = len(sample.areas)
    success, params = jax.device_get(
        compiled_call(
            reml_fit_program,
            np.array([-0.5, -0.5]),
            model.X_fit,
            model.y_fit,
            sample.area_idx,
            n_areas=n_areas,
            tol=tol,
            max_iter=max_iter,
        )
    )
    if not success:
        raise ModelError(title="Optimization failed", detail=_FIT_FAILED_DETAIL)
    # Unscaled on the host, as the bootstrap and the simulation read them: the same
    # numbers in every build of the fit's program.
    sigma_e = float(np.exp(params[-2])) * model.yt_std
    sigma_u = float(np.exp(params[-1])) * model.yt_std

    X_model = _ebp_design(sample.X)
    neg_2_ll, beta_hat, beta_cov = jax.device_get(
        compiled_call(
            evaluate_lmm_stats,
            np.array([np.log(sigma_e), np.log(sigma_u)]),
            X_model,
            model.y_trans,
            sample.area_idx,
            n_areas=n_areas,
            method="REML",
        )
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
    # (units, p) covariates, area after area, in float32: the simulation's own
    # precision, so the kernel reads the very values it would round them to.
    X: np.ndarray
    offsets: np.ndarray  # (areas + 1,) start of each area's rows in `X`


def _ebp_census_features(pop_data, area_col: str, terms) -> list:
    """The census's covariate expressions; a categorical covariate is built from the
    census's own column, whose levels must all be known to the sample."""
    try:
        exprs, from_census = _inputs.population_features(
            terms.names, terms.categoricals, pop_data.lazy().collect_schema()
        )
        query = _inputs.unseen_levels(pop_data.lazy(), from_census)
        found = query.collect(engine="in-memory") if query is not None else None
    except ColumnNotFoundError as exc:
        raise ModelError(title="Missing Population Columns", detail=_EBP_TEXTS.missing_population + str(exc))
    _inputs.reject_unseen_levels(found, from_census, _EBP_TEXTS.population)
    return exprs


def _ebp_population(
    pop_data: pl.DataFrame | pl.LazyFrame, area_col: str, feature_exprs: list, feature_names: list, drop_nulls: bool
) -> _EbpPopulation:
    """Collect the census with its label frame in one pass and check it."""
    df_pop, labels = _collect_population(pop_data, area_col, feature_exprs, drop_nulls, _EBP_TEXTS)
    _check_population_values(df_pop, feature_names)
    areas, rows = _area_codes(df_pop[area_col])
    counts = np.bincount(rows, minlength=len(areas)).astype(np.int64)
    # Stable, so that units keep their frame order within an area; 16-bit codes sort
    # by radix in one linear pass.
    order = np.argsort(rows.astype(np.uint16) if len(areas) <= 65536 else rows, kind="stable")
    # Column by column into the one matrix the kernel reads: no sorted copy of the frame.
    X = np.empty((len(rows), len(feature_names)), np.float32)
    for j, column in enumerate(feature_names):
        X[:, j] = df_pop[column].to_numpy()[order]
    return _EbpPopulation(
        labels=labels, areas=areas, counts=counts, X=X, offsets=np.concatenate([[0], np.cumsum(counts)])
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


def _census_groups(pop: _EbpPopulation, indicator_fns: tuple) -> tuple[CensusRows, ...]:
    """The census as the kernel reads it: its unit rows, each area one run of them,
    on the device once for the point estimates and the bootstrap. A caller's own
    indicator sees censuses laid out one area per row, so then the areas go in
    size groups that share the rows, each as wide as its own largest area."""
    start = pop.offsets[:-1]
    if all(is_native_indicator(fn) for fn in indicator_fns):
        groups = [np.arange(len(pop.areas))]
    else:
        groups = size_buckets(pop.counts, _POP_BUCKETS)
    # NumPy arrays: the compiled programs take them as they are, where JAX arrays
    # built here would each compile a conversion of their own.
    no_weights = np.zeros(0, np.float32)
    return tuple(
        CensusRows(pop.X, no_weights, start[idx], pop.counts[idx], idx.astype(np.int32),
                   int(pop.counts[idx].max(initial=0)))
        for idx in groups
    )


def _ebp_area_effects(model: _EbpModelData, sample: _EbpSample, fit: _EbpFit, pop_areas: np.ndarray):
    """Predicted area effect and shrinkage factor per population area (0.0 without sample)."""
    resid = model.y_trans - _ebp_design(sample.X) @ fit.beta_hat
    n_areas = len(sample.areas)
    n_s = np.bincount(sample.area_idx, minlength=n_areas)
    resid_mean = np.bincount(sample.area_idx, weights=resid, minlength=n_areas) / n_s
    u_hat, gamma = unit_eblup_effects(VarianceComponents(fit.sigma_e, fit.sigma_u), n_s, resid_mean)
    u_pop = np.zeros(len(pop_areas))
    gamma_pop = np.zeros(len(pop_areas))
    # Both id lists are sorted, so membership and position come from one search.
    pos = np.minimum(np.searchsorted(pop_areas, sample.areas), len(pop_areas) - 1)
    found = pop_areas[pos] == sample.areas
    u_pop[pos[found]] = u_hat[found]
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
    fit_key, n_mc: int, fit: _EbpFit, groups: tuple, area_effects: tuple, z_val: float, indicator_fns: tuple
) -> tuple:
    """Monte Carlo EBP of every indicator in global area order, and the key of the
    bootstrap: one program that splits the fit's key and simulates every census
    group. Every group gets the same key and its areas' global indices, so an area's
    draws do not depend on the grouping."""
    u_pop, gamma_pop = area_effects
    estimates, mse_key = compiled_call(
        ebp_estimates_program,
        fit_key,
        groups,
        # Intercept first; the census rows hold the covariates alone.
        fit.beta_hat,
        u_pop,
        gamma_pop,
        fit.sigma_u,
        fit.sigma_e,
        fit.scale.lmbda,
        fit.scale.shift,
        z_val,
        n_mc=int(n_mc),
        indicators=indicator_keys(indicator_fns),
        transformation=fit.scale.kind,
        sim_bytes_budget=ebp_monte_carlo._SIM_BYTES_BUDGET,
    )
    return tuple(np.asarray(est) for est in jax.device_get(estimates)), mse_key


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


def _ebp_sample_rows(sample: _EbpSample, pop_areas: np.ndarray) -> SampleRows:
    """The sample's units as the bootstrap reads them: rows [1, covariates] area after
    area (sorted identifiers, frame order within an area), each numbered by its place
    in its area; a sample area missing from the population has no rows."""
    # Both id lists are sorted, so membership and position come from one search.
    pos = np.minimum(np.searchsorted(pop_areas, sample.areas), len(pop_areas) - 1)
    found = pop_areas[pos] == sample.areas
    order = np.argsort(sample.area_idx, kind="stable")
    by_area = sample.area_idx[order]
    place = np.arange(len(order)) - np.searchsorted(by_area, by_area)
    kept = found[by_area]
    units = order[kept]
    # Sampled areas renumbered over those the population holds.
    unit_area = (np.cumsum(found) - 1)[sample.area_idx[units]]
    return SampleRows(
        _ebp_design(np.asarray(sample.X[units], dtype=np.float64)), unit_area, place[kept], pos[found]
    )


def _ebp_bootstrap_mse(
    mse_key, n_reps: int, n_mc: int, fit: _EbpFit, sample: _EbpSample, pop: _EbpPopulation, groups: tuple,
    z_val: float, indicator_fns: list, names: list,
) -> dict:
    """Parametric-bootstrap MSE per indicator and population area; NaN (not computed)
    without replicates.

    `indicator_fns` and `names` are the fit's resolved indicators: the bootstrap gets
    the built-in ones by their canonical names and the caller's functions as they are,
    so it names them as the fit does and has no unknown name left to warn about.
    """
    n_pop = len(pop.areas)
    if n_reps == 0:
        # Not computed: NaN, so that no row reads as a perfectly precise estimate.
        return {name: np.full(n_pop, np.nan) for name in names}
    mses = {name: np.zeros(n_pop) for name in names}
    log.info(f"Running bootstrap with {n_reps} reps...")
    smp = _ebp_sample_rows(sample, pop.areas)
    n_missing = len(sample.areas) - len(smp.area_idx_in_pop)
    if n_missing:
        log.warning(
            f"Bootstrap: {n_missing} sample areas were not found in the population data. "
            "They will be excluded from the MSE refitting step."
        )
    # The kernel draws each replicate's census from the census rows themselves.
    boot = mse_bootstrap_ebp_census(
        mse_key,
        n_reps,
        n_mc,
        smp,
        groups,
        fit.beta_hat,
        fit.sigma_u,
        fit.sigma_e,
        fit.scale.lmbda,
        fit.scale.shift,
        z_val,
        indicators=[name if INDICATOR_REGISTRY.get(name) is fn else fn for fn, name in zip(indicator_fns, names)],
        progress_bar=False,
        transformation=fit.scale.kind,
        run_program=compiled_call,
    )
    for name in names:
        if name in boot:
            mses[name] = np.asarray(boot[name])
    return mses


def _ebp_result(
    y: str,
    fit: _EbpFit,
    sample: _EbpSample,
    pop: _EbpPopulation,
    estimates: dict,
    mses: dict,
    names: list,
) -> SAEResults:
    """The result record: predictions on the outcome's scale, the model of the transformed
    outcome; one row per area for every requested indicator, repeats included."""
    predictions = _prediction_rows(
        pop.areas, _label_map(pop.labels, sample.area_col), estimates, mses, names
    )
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
        method: str = "reml",
        intercept: bool = True,
        mse: str = "analytical",
        n_reps: int = 1000,
        drop_nulls: bool = False,
        rstate: int | RandomState | None = None,
        tol: float = 1e-4,
        max_iter: int = 100,
    ) -> SAEResults:
        """Empirical Best Linear Unbiased Predictor (EBLUP) for Unit-Level Models (BHF).

        ``method`` is "reml" or "ml" and ``mse`` "analytical" or "bootstrap" (with
        ``n_reps`` replicates), in any case and with the aliases of the option tables.
        """
        area_col = area.name if hasattr(area, "name") else str(area)
        # Options are checked before any data is read, so a typo fails fast.
        method = options.normalize(method, options.METHOD, "method")
        mse_type = options.normalize(mse, options.MSE, "mse")
        if mse_type == "bootstrap":
            _inputs.check_whole_number(n_reps, "n_reps", 1, "number of bootstrap replicates", 1000)
        terms = resolve_model_terms(x, self._data)
        feature_exprs, feature_names = terms.exprs, terms.names
        _inputs.reject_repeated_columns(area_col, y, feature_names)

        df_sample = _collect_sample(self._data, area_col, y, feature_exprs, drop_nulls, _EBLUP_TEXTS)
        sample = _sample_arrays(
            df_sample, area_col, _matrix(df_sample, [y])[:, 0], _matrix(df_sample, feature_names)
        )
        n_sample_areas = len(sample.unique_areas)
        design = _unit_design(sample.y_vec, sample.X_raw, feature_names, intercept)
        fit = _fit_unit_model(design, sample.area_indices, n_sample_areas, method, tol, max_iter)

        population = _eblup_population(
            pop_data, area_col, feature_names, terms.categoricals, pop_size, drop_nulls
        )
        aligned = _align_areas(sample, area_col, feature_names, population, intercept)
        eblup_est = _eblup_estimates(aligned, fit)
        n_obs = len(sample.y_vec)
        if mse_type == "bootstrap":
            _check_bootstrap_sizes(population, aligned.n_i)
            layout = _padded_sample(
                df_sample,
                area_col,
                feature_names,
                sample.unique_areas,
                population.pop_areas,
                intercept,
            )
            mse_est = _bootstrap_mse(
                layout, aligned.X_pop_means, population.N_i_for_boot, fit, n_reps, rstate, intercept
            )
        else:
            mse_est = _analytical_mse(aligned, fit, n_obs, n_sample_areas)
        return _eblup_result(
            y, method, mse_type, fit, design.names, n_obs, population, eblup_est, mse_est
        )

    def ebp(
        self,
        y: str,
        *,
        x: str | Feature | Sequence[str | Feature],
        area: str | Feature | RE,
        pop_data: pl.DataFrame | pl.LazyFrame,
        transformation: str = "boxcox",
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
        ``n_reps`` replicates (0 skips it: MSE, CV and interval are then NaN, not
        computed). ``threshold`` is the poverty line, or a function of the sample
        outcome that returns it. ``transformation`` is case-insensitive.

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
        _inputs.check_whole_number(n_mc, "n_mc", 1, "number of Monte Carlo draws", 200)
        _inputs.check_whole_number(n_reps, "n_reps", 0, "number of bootstrap replicates", 100)
        terms = resolve_model_terms(x, self._data)
        _inputs.reject_repeated_columns(area_col, y, terms.names)
        indicators = list(indicators) if isinstance(indicators, (list, tuple)) else [indicators]
        indicator_fns, names = _ebp_indicators(indicators)

        sample = _ebp_sample(self._data, area_col, y, terms.exprs, drop_nulls)
        scale, model = _ebp_transform(sample, y, transformation, boxcox_param, boxcox_bounds, transform_shift)
        fit = _ebp_fit(scale, model, sample, tol, max_iter)
        pop_exprs = _ebp_census_features(pop_data, area_col, terms)
        pop = _ebp_population(pop_data, area_col, pop_exprs, sample.feature_names, drop_nulls)
        _check_shared_areas(sample.areas, pop.areas, area_col)
        groups = _census_groups(pop, tuple(indicator_fns))

        z_val = _poverty_line(threshold, sample.y)
        area_effects = _ebp_area_effects(model, sample, fit, pop.areas)
        simulated, mse_key = _ebp_point_estimates(
            _rng_key(rstate), n_mc, fit, groups, area_effects, z_val, tuple(indicator_fns)
        )
        estimates = dict(zip(names, simulated))
        _ebp_check_estimates(estimates, sample.y, transformation)
        mses = _ebp_bootstrap_mse(mse_key, n_reps, n_mc, fit, sample, pop, groups, z_val, indicator_fns, names)
        return _ebp_result(y, fit, sample, pop, estimates, mses, names)
