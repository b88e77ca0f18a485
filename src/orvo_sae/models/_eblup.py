"""The unit-level EBLUP road (Battese-Harter-Fuller): the population frame (a census or
one row per area), the alignment of sample and population areas, the EBLUP of every
population area with its analytical or bootstrap MSE, and the result record."""

import logging
from typing import Mapping, NamedTuple, Sequence

import numpy as np
import polars as pl

from orvo import ModelError

from orvo_sae.core import options
from orvo_sae.core.containers import RandomEffect, SAEResults
from orvo_sae.core.utils import CategoricalTerm, area_order, in_area_order, sort_predictions
from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf
from orvo_sae.kernels.mse.bootstrap_unit import PaddedSample, mse_bootstrap_bhf
from orvo_sae.kernels.optimization.lmm import VarianceComponents
from orvo_sae.kernels.prediction import unit_eblup_effects
from orvo_sae.models import _inputs, _nested_error, _repeats, _results
from orvo_sae.models._inputs import Sample
from orvo_sae.models._nested_error import Coordinates, NestedErrorFit
from orvo_sae.models._program_store import compiled_call

# The fits' messages are written by the unit-level module.
log = logging.getLogger("orvo_sae.models.unit")

# Error messages about the population list at most this many areas, then count the rest.
_LISTED = 10


class _EblupArguments(NamedTuple):
    """What `UnitLevel.eblup` takes from its arguments once they are checked."""

    columns: _inputs.ModelColumns  # of the sample
    method: str  # canonical: "REML" or "ML"
    mse: str  # canonical: "analytical" or "bootstrap"


def _eblup_arguments(
    y, x, area, pop_data, pop_size=None, method="reml", intercept=True, mse="analytical", n_reps=1000,
    drop_nulls=False, rstate=None, tol=1e-4, max_iter=100,
) -> _EblupArguments:
    """Check every argument of `UnitLevel.eblup` before any data is read, so that a typo
    fails fast. The warm-up runs the same checks before any path, passing what its
    paths pass: the defaults are those of `eblup`. `rstate` is only checked; the fit
    derives its key afterwards, so that a check draws from no generator."""
    columns = _inputs.model_columns(y, x, area)
    if pop_size is not None:
        _inputs.column_name(pop_size, "pop_size", "'N'")
    _inputs.check_flag(intercept, "intercept", False)
    _inputs.check_flag(drop_nulls, "drop_nulls", True)
    method = options.normalize(method, options.METHOD, "method")
    mse = options.normalize(mse, options.MSE, "mse")
    if mse == "bootstrap":
        _inputs.check_whole_number(n_reps, "n_reps", 1, "number of bootstrap replicates", 1000)
    _inputs.check_frame(pop_data, "pop_data", "the census, or one row per area with pop_size")
    _inputs.check_fit_controls(tol, max_iter)
    _inputs.check_seed(rstate)
    return _EblupArguments(columns, method, mse)


def reject_too_few_units(n: int, p: int) -> None:
    """The fit needs more units than fixed effects."""
    if n <= p:
        raise ModelError(
            title="Too few sample units",
            detail=(
                f"The sample has {n} units for {p} fixed effects; the fit needs more units "
                "than fixed effects. Use fewer covariates or a larger sample."
            ),
        )


def _padded_sample(
    df_sample: pl.DataFrame,
    area_col: str,
    feature_names: Sequence[str],
    sample_areas: Sequence[str],
    pop_areas: Sequence[str],
    intercept: bool = True,
    coords: Coordinates | None = None,
) -> PaddedSample:
    """Lay the sample out for the unit-level bootstraps.

    `sample_areas` are the sorted standardised sample identifiers and `pop_areas` the
    sorted population ones; blocks follow the sorted sample identifiers, as host (NumPy)
    arrays, and a sample area missing from the population gets no block.
    Real rows are [1.0, covariates] with an intercept, the covariates alone without,
    in the working coordinates `coords` when given; padding stays zero.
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
            m = _inputs._matrix(group, feature_names)
            matrices.append(m if coords is None else coords.covariates(m))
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


def _reject_non_finite(df: pl.DataFrame, columns: Sequence[str]) -> None:
    """Nulls follow the fits' own rules (dropped or skipped); NaN and infinities would
    pass into the estimates."""
    if not columns:
        return
    flags = df.select(_inputs.non_finite(pl.col(c)).any() for c in columns).row(0)
    _reject_non_finite_columns([c for c, flag in zip(columns, flags) if flag])


def _reject_non_finite_columns(bad: Sequence[str]) -> None:
    if bad:
        raise ModelError(
            title="Population data contains NaNs",
            detail=(
                f"NaN or infinite values found in the population column(s) {_inputs._column_list(bad)}. "
                "Clean them in pop_data: drop_nulls=True drops nulls, not NaN."
            ),
        )


class _UnitSums(NamedTuple):
    """Per population area, what the working rows of a census read of the unit sum s."""

    counts: np.ndarray  # (areas, k): units where each covariate is not null
    s_total: np.ndarray  # the sum of s over the units where it is known
    s_count: np.ndarray  # those units


class _EblupPopulation(NamedTuple):
    """One row per population area, in the order of `pop_areas`."""

    pop_agg: pl.DataFrame  # area column and the covariate means, as `deviations` from a census of units
    pop_areas: np.ndarray
    area_label: dict  # standardised identifier -> the caller's value
    area_dtype: pl.DataType  # the caller's type of the area column
    N_i: np.ndarray  # float64 population sizes
    N_i_for_boot: np.ndarray  # float64 sizes handed to the bootstrap
    # True for a census with one row per area: its sizes say nothing, so the
    # bootstrap takes the population as infinite.
    sizes_unknown: bool
    # A census of units read as the fit's `Coordinates.census_deviations`, and what
    # `Coordinates.census_rows` reads with them where the coordinates have a unit sum s.
    centred: bool = False
    unit_sums: _UnitSums | None = None


def _eblup_population(
    pop_data: pl.DataFrame | pl.LazyFrame,
    area_col: str,
    feature_names: Sequence[str],
    categoricals: Sequence[CategoricalTerm],
    pop_size: str | None,
    drop_nulls: bool,
    repeats: Sequence[_repeats.Relation] = (),
    deviations: tuple[Mapping[str, pl.Expr], pl.Expr | None] = ({}, None),
) -> _EblupPopulation:
    """Population sizes and covariate means per area, from a census (one row per
    unit), each unit taken to its `deviations` first (see `_census_by_area`), or,
    when `pop_size` names a size column, from one row per area as given. The
    covariates the fit left out as `repeats` must keep their relations there."""
    unit_sums = None
    if pop_size:
        pop_agg, N_i, labels = _area_rows(pop_data, area_col, feature_names, categoricals, pop_size, drop_nulls)
        sizes_unknown = False
    else:
        pop_agg, N_i, labels, unit_sums = _census_by_area(
            pop_data, area_col, feature_names, categoricals, drop_nulls, repeats, deviations
        )
        sizes_unknown = bool(N_i.max() <= 1)
    pop_areas = pop_agg[area_col].to_numpy()
    N_i_for_boot = np.ones(len(pop_areas)) if sizes_unknown else N_i
    area_label = _inputs._label_map(labels, area_col)
    _reject_impossible_sizes(N_i, pop_areas, area_label, pop_size)
    _reject_missing_means(pop_agg, area_col, feature_names, area_label)
    if pop_size:
        _repeats.reject_broken_in_area_rows(repeats, pop_agg, area_col, pop_agg.schema, area_label, N_i)
    return _EblupPopulation(
        pop_agg, pop_areas, area_label, labels.schema[_inputs._LABEL], N_i, N_i_for_boot, sizes_unknown,
        bool(deviations[0]) and not pop_size, unit_sums,
    )


def _area_rows(pop_data, area_col, feature_names, categoricals, pop_size, drop_nulls):
    """One row per area with its covariate means and its size, sorted by area."""
    _require_area_shares(pop_data, categoricals)
    # The size column may share its name with a covariate; the library's copy of it
    # gets a name of its own.
    size = _inputs.fresh_name("N_i", [area_col, *feature_names])
    selection = [*(pl.col(c) for c in feature_names), pl.col(pop_size).alias(size)]
    _inputs.reject_missing_population_columns(pop_data, area_col, [*feature_names, pop_size], _inputs._EBLUP_TEXTS)
    df_pop, labels = _inputs._collect_population(
        pop_data, area_col, selection, drop_nulls, _inputs._EBLUP_TEXTS, shown={size: pop_size}
    )
    _reject_non_finite(df_pop, feature_names)
    pop_areas, rows = _inputs._area_codes(df_pop[area_col])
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
                f"({_inputs._column_list(terms)}) needs the share of the area's units at each of its "
                f"non-reference levels, as the columns {_inputs._column_list(missing)}. Add them, or pass "
                "the unit-level census without pop_size."
            ),
        )


def _census_by_area(
    pop_data, area_col, feature_names, categoricals, drop_nulls, repeats=(), deviations=({}, None)
):
    """A census reduced to one row per area, sorted by area: each covariate's mean over
    the units where it is not null, with the unit counts, the label frame and, with a
    unit sum s, the `_UnitSums`. `deviations` holds what to take of a unit in place of
    some covariates (each less its centre: a mean of values near 1e12 would keep of
    their deviations only what its own rounding leaves) and s, when the fit has them.

    Units are grouped by the caller's own identifiers first and the groups that
    standardise alike (7, 7.0, "007") merged after, so the text standardisation runs
    once per distinct identifier rather than once per unit, and only one row per
    area leaves Polars. A categorical covariate is built from the census's own column
    when it has one. Raises `ModelError` for a missing column, a null area, an empty
    census, colliding identifiers, unseen categorical levels, and non-numeric, NaN or
    infinite covariate values, and for a covariate left out as one of `repeats` whose
    units depart from its relation.
    """
    # The library's working columns get names that no covariate or area column has.
    taken = [area_col, *feature_names]
    size = _inputs.fresh_name("N_i", taken)
    sums, counts, non_finite = (
        [_inputs.fresh_name(f"{_inputs._LABEL}_{kind}_{i}", taken) for i in range(len(feature_names))]
        for kind in ("sum", "count", "non_finite")
    )
    taken_from, unit = deviations
    values = [taken_from.get(c, pl.col(c).cast(pl.Float64)) for c in feature_names]
    unit_sum, unit_count = (_inputs.fresh_name(f"{_inputs._LABEL}_unit_{kind}", taken) for kind in ("sum", "count"))
    repeated = _repeats.census_columns(repeats, lambda base: _inputs.fresh_name(f"{_inputs._LABEL}_{base}", taken))
    _inputs.reject_missing_population_columns(pop_data, area_col, feature_names, _inputs._EBLUP_TEXTS, categoricals)
    _inputs.reject_nested_area(pop_data.lazy(), area_col, _inputs._EBLUP_TEXTS.population)
    selection, from_census = _inputs.population_features(
        feature_names, categoricals, pop_data.lazy().collect_schema()
    )
    units = _inputs._nan_area_as_null(pop_data.lazy().select(pl.col(area_col), *selection), area_col)
    if drop_nulls:
        units = units.drop_nulls()
    _inputs.reject_non_numeric(
        units.collect_schema(), {c: c for c in feature_names}, _inputs._EBLUP_TEXTS.population
    )
    by_identifier = units.group_by(area_col).agg(
        pl.len().alias(size),
        *(v.sum().alias(name) for v, name in zip(values, sums)),
        *(v.count().alias(name) for v, name in zip(values, counts)),
        # Of the stored values: a deviation could overflow where no value does.
        *(_inputs.non_finite(pl.col(c).cast(pl.Float64)).any().alias(name)
          for c, name in zip(feature_names, non_finite)),
        *_repeats.by_units(repeats, repeated, units),
        *([unit.sum().alias(unit_sum), unit.count().alias(unit_count)] if unit is not None else []),
    )
    by_area = (
        _inputs._standardize_area_col(by_identifier, area_col)
        .group_by(area_col)
        .agg(
            # Counts are UInt32 in Polars; a difference of two of them would wrap.
            pl.col(size).sum().cast(pl.Float64),
            *(
                pl.when(pl.col(n).sum() > 0).then(pl.col(total).sum() / pl.col(n).sum()).alias(c)
                for c, total, n in zip(feature_names, sums, counts)
            ),
            *(pl.col(name).any() for name in non_finite),
            *_repeats.by_groups(repeated),
            *(
                [*(pl.col(n).sum().cast(pl.Float64) for n in counts), pl.col(unit_sum).sum(),
                 pl.col(unit_count).sum().cast(pl.Float64)]
                if unit is not None else []
            ),
        )
        .sort(area_col)
    )
    queries = [by_area, _inputs._area_identifiers(pop_data.lazy(), area_col)]
    levels = _inputs.unseen_levels(pop_data.lazy(), from_census)
    by_area, identifiers, *unseen = pl.collect_all(
        queries + ([levels] if levels is not None else []), engine="in-memory"
    )
    if by_area[area_col].null_count():
        no_area = by_area.filter(pl.col(area_col).is_null())
        _inputs._reject_null_areas(int(no_area[size].sum()), area_col, _inputs._EBLUP_TEXTS.population, _inputs._EBLUP_TEXTS)
    _inputs._reject_empty_population(by_area.height, drop_nulls, _inputs._EBLUP_TEXTS)
    _inputs.reject_area_collisions(identifiers, area_col, _inputs._LABEL, _inputs._EBLUP_TEXTS.population)
    labels = _inputs._labels_of(identifiers, area_col)
    _inputs.reject_unseen_levels(unseen[0] if unseen else None, from_census, _inputs._EBLUP_TEXTS.population)
    _reject_non_finite_columns(
        [c for c, name in zip(feature_names, non_finite) if by_area[name].any()]
    )
    _repeats.reject_broken_in_census(
        repeats, by_area, area_col, repeated, units.collect_schema(), _inputs._label_map(labels, area_col)
    )
    # Series taken out of the frame, which a `select` would run as one more query.
    pop_agg = pl.DataFrame([by_area[c] for c in (area_col, *feature_names)])
    unit_sums = None if unit is None else _UnitSums(
        np.column_stack([by_area[n].to_numpy() for n in counts]),
        by_area[unit_sum].to_numpy(),
        by_area[unit_count].to_numpy(),
    )
    return pop_agg, by_area[size].to_numpy(), labels, unit_sums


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
        areas = in_area_order([area_label[a] for a in rows[area_col].to_list()], among=area_label.values())
        raise ModelError(
            title="Missing population means",
            detail=(
                f"The population column(s) {_inputs._column_list(columns)} have no value for "
                f"area(s) {_inputs.listing(areas, _LISTED)}. Pass drop_nulls=True to leave those rows "
                "out, or fill them in."
            ),
        )


def _reject_impossible_sizes(N_i: np.ndarray, pop_areas, area_label: dict, pop_size) -> None:
    """A population size is a finite number of at least 0, whether or not a bootstrap reads it."""
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(N_i) | (N_i < 0)
    if bad.any():
        listed = [f"{area_label[pop_areas[i]]} (N={N_i[i]:g})" for i in _flagged(pop_areas, area_label, bad)]
        raise ModelError(
            title="Invalid population sizes",
            detail=(
                f"The population size column {pop_size!r} is missing, NaN, infinite or negative "
                f"for area(s) {_inputs.listing(listed, _LISTED)}. Sizes must be finite numbers of at least 0; "
                "correct them in pop_data."
            ),
        )


def _flagged(pop_areas: np.ndarray, area_label: dict, bad: np.ndarray) -> list[int]:
    """The positions flagged in `bad`, in the results' order of the areas."""
    order = area_order(area_label.values())
    return sorted(np.flatnonzero(bad).tolist(), key=lambda i: order(area_label[pop_areas[i]]))


class _AlignedAreas(NamedTuple):
    """Sample aggregates aligned with the population areas (one row per area)."""

    n_i: np.ndarray  # sample size, 0 for an area without sample
    y_bar_s: np.ndarray  # sample mean of the outcome, 0.0 without sample
    X_pop_means: np.ndarray  # (areas, p): leading 1 with an intercept
    X_smp_means: np.ndarray  # (areas, p): leading 1 with an intercept, zeros without sample


def _align_areas(
    sample: Sample,
    area_col: str,
    feature_names: Sequence[str],
    population: _EblupPopulation,
    intercept: bool,
    coords: Coordinates | None = None,
) -> _AlignedAreas:
    """Per-area sample counts and means, aligned row by row with the population, the
    covariates in the working coordinates `coords` when given (a mean of them is
    theirs of the mean).

    Computed on the sample's arrays rather than by a join of frames, so that no
    working column can meet a covariate of the same name.
    """
    n_sample_areas = len(sample.areas)
    idx = sample.area_idx
    n_s = np.bincount(idx, minlength=n_sample_areas)
    y_sums = np.bincount(idx, weights=sample.y, minlength=n_sample_areas)
    # Each unit less the centre before its area's mean is taken, as in the census.
    X = sample.X if coords is None else coords.deviations(sample.X)
    X_sums = np.column_stack(
        [np.bincount(idx, weights=col, minlength=n_sample_areas) for col in X.T]
    ) if X.shape[1] else np.zeros((n_sample_areas, 0))
    pop_areas = population.pop_areas
    n_pop = len(pop_areas)
    # Both identifier lists are sorted, so membership and position come from one search.
    pos = np.minimum(np.searchsorted(pop_areas, sample.areas), max(n_pop - 1, 0))
    found = pop_areas[pos] == sample.areas if n_pop else np.zeros(n_sample_areas, bool)
    _inputs.reject_no_common_areas(sample.areas, pop_areas, area_col, _inputs._EBLUP_TEXTS)
    rows = pos[found]
    n_i = np.zeros(n_pop, dtype=np.int64)
    n_i[rows] = n_s[found]
    y_bar_s = np.zeros(n_pop)
    y_bar_s[rows] = y_sums[found] / n_s[found]
    X_smp_means = np.zeros((n_pop, len(feature_names)))
    X_smp_means[rows] = (X_sums[found] / n_s[found][:, None]) if coords is None else coords.centred(
        X_sums[found] / n_s[found][:, None]
    )
    X_pop_means = _inputs._matrix(population.pop_agg, feature_names)
    if coords is not None and population.centred:
        X_pop_means = coords.census_rows(X_pop_means, *(population.unit_sums or ()))
    elif coords is not None:
        X_pop_means = coords.covariates(X_pop_means)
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
            f"{population.area_label[population.pop_areas[i]]} (N={N_i[i]:g}, n={n_i[i]})"
            for i in _flagged(population.pop_areas, population.area_label, bad)
        ]
        raise ModelError(
            title="Invalid population sizes",
            detail=(
                "Each area's population size must be finite, positive and at least its "
                f"number of sample units, which fails for area(s) {_inputs.listing(listed, _LISTED)}. "
                "Correct the sizes (pop_size, or the census rows) in pop_data."
            ),
        )


def _eblup_estimates(aligned: _AlignedAreas, fit: NestedErrorFit) -> np.ndarray:
    """mu_i = Xbar_pop_i'theta + u_i in the working coordinates; u_i = 0 without sample,
    which leaves the synthetic estimate."""
    u_hat, _ = unit_eblup_effects(
        VarianceComponents(fit.sigma_e, fit.sigma_u),
        aligned.n_i.astype(np.float64),
        aligned.y_bar_s - aligned.X_smp_means @ fit.theta,
    )
    return aligned.X_pop_means @ fit.theta + u_hat


def _on_unit_scale(fit: NestedErrorFit) -> tuple[NestedErrorFit, int]:
    """The fit of the outcome over 2^e, a power of two near its standard deviations,
    and e. An MSE computed on it and multiplied by 4^e is the outcome's own to the
    last bit, where its terms on the outcome's scale (sigma^4 / df, a replicate's
    squares, a refit's floors) could leave float64's range, or its precision, before
    the MSE does."""
    e = int(_nested_error._binary_exponent(np.array([fit.sigma_u, fit.sigma_e])))
    return fit._replace(
        sigma_e=np.ldexp(fit.sigma_e, -e),
        sigma_u=np.ldexp(fit.sigma_u, -e),
        theta=np.ldexp(fit.theta, -e),
        theta_cov=np.ldexp(fit.theta_cov, -2 * e),
    ), e


def _bootstrap_mse(
    layout: PaddedSample,
    X_pop_means: np.ndarray,
    N_i_for_boot: np.ndarray,
    fit: NestedErrorFit,
    n_reps: int,
    rng_key,
    intercept: bool,
) -> np.ndarray:
    """Parametric-bootstrap MSE of every population area's EBLUP, the sample and the
    population means in the working coordinates: each replicate is refitted in them,
    on the outcome over a power of two near its scale."""
    log.info(f"Computing Parametric Bootstrap MSE (BHF) with {n_reps} reps...")
    fit, e = _on_unit_scale(fit)
    mse_est = mse_bootstrap_bhf(
        rng_key,
        n_reps,
        layout.X,
        layout.mask,
        X_pop_means,
        N_i_for_boot,
        layout.area_idx_in_pop,
        fit.theta,
        fit.sigma_u,
        fit.sigma_e,
        progress_bar=False,
        has_intercept=intercept,
        run_program=compiled_call,
    )
    return np.ldexp(np.asarray(mse_est), 2 * e)


def _analytical_mse(
    aligned: _AlignedAreas, fit: NestedErrorFit, n_obs: int, n_sample_areas: int
) -> np.ndarray:
    """g1 + g2 + 2 g3 per population area, with the crude asymptotic variances
    2 sigma^4 / df of the two variance estimators (n - p units, sample areas); the
    area means and the covariance of the fixed effects in the working coordinates, on
    the outcome over a power of two near its scale."""
    log.info("Computing Analytical MSE (Prasad-Rao)...")
    fit, e = _on_unit_scale(fit)
    sigma_u2, sigma_e2 = fit.sigma_u**2, fit.sigma_e**2
    var_var_e = 2.0 * sigma_e2**2 / (n_obs - len(fit.beta_hat))
    var_var_u = 2.0 * sigma_u2**2 / n_sample_areas
    mse_est = compiled_call(
        analytical_mse_bhf,
        sigma_u2,
        sigma_e2,
        fit.theta_cov,
        aligned.X_pop_means,
        aligned.n_i.astype(np.float64),
        # Ordered (sigma_e2, sigma_u2), as the kernel reads it.
        np.array([[var_var_e, 0.0], [0.0, var_var_u]]),
        aligned.X_smp_means,
    )
    return np.ldexp(np.asarray(mse_est), 2 * e)


def _eblup_result(
    y: str,
    method: str,
    mse_type: str,
    fit: NestedErrorFit,
    names: Sequence[str],
    n_obs: int,
    population: _EblupPopulation,
    eblup_est: np.ndarray,
    mse_est: np.ndarray,
) -> SAEResults:
    predictions = _results.prediction_rows(
        [population.area_label[a] for a in population.pop_areas],
        {"Mean": eblup_est},
        {"Mean": mse_est},
        cv=_results.positive_cv,
    )
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=f"BHF (EBLUP) - MSE: {mse_type.title()}",
        # Areas counted are the population's: one prediction each.
        stats=_nested_error.fit_statistics(fit, method, n_obs, len(population.pop_areas)),
        fixed_effects=_results.fixed_effect_rows(names, fit.beta_hat, fit.beta_se),
        random_effects=RandomEffect("Area", "Normal", float(fit.sigma_u), 0.0),
        prediction=sort_predictions(predictions),
        # Exports cast the labels back to the type of the population's area column.
        _area_dtype=population.area_dtype,
    )