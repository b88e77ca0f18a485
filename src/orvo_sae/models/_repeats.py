"""Covariates the fit leaves out because they repeat the others on the sample: the
relation that made each a repeat, and its check in the population.

A covariate that is constant on the sample, or a combination of the other covariates
(and the intercept), has no coefficient the sample can estimate; the fit leaves it out,
which gives the same fit, predictions and MSEs only where the population keeps the
relation. Where the population departs from it by more than the rounding of the stored
values, the estimates would take the covariate's effect as zero: the fit is refused,
naming the covariate, its relation and the areas.

The error model is that of the identification check: a stored value stands for
anything within half a unit in the last place of its column's largest value, in the
type the column is stored in. A census column recorded to fewer decimals than the same
column on the sample (a CSV file, a published table) stands for anything within half a
unit in its last recorded decimal place as well. The decimals are read per area, the
most among the area's values: an area recorded to full precision keeps the tolerance of
its stored values, whatever other areas are rounded to. Area means carry more decimals
than the units they average, so one row of means per area is read at the means' own
decimals, whatever the sample's, unless every area's mean of a column is an exact mean
of its units as the sample records them.
"""

import logging
from typing import Mapping, NamedTuple, Sequence

import numpy as np
import polars as pl

from orvo import ModelError

from orvo_sae.core.utils import in_area_order, listing

# The fits' messages are written by the unit-level module.
log = logging.getLogger("orvo_sae.models.unit")

# As the other population errors: at most this many areas, then a count of the rest.
_LISTED = 10

# A departure below this many times the largest one on the sample is the sample's own.
_SAMPLE_RESIDUALS = 4.0

# The most decimals a recording is told apart at; a value with more is recorded to its
# type's full precision (_FULL).
_MOST_DECIMALS = 15
_FULL = _MOST_DECIMALS + 1


class Relation(NamedTuple):
    """A covariate left out of the fit, as least squares on the sample relates it to the
    kept covariates (and the intercept): name = level + coefficients · kept."""

    name: str
    kept: tuple  # the covariates the fit keeps, in the design's order
    level: float  # the intercept's coefficient; 0.0 without an intercept
    coefficients: tuple  # one per kept covariate; all 0.0 for a constant beside the intercept
    intercept: bool  # whether the model has one
    constant: bool  # its stored values lie within one unit of rounding of each other
    residual: float  # the largest |departure| from the relation on the sample
    # Each column's largest |value| on the sample, and whether it is stored in single
    # precision: `name`'s, then `kept`'s.
    largest: tuple
    single: tuple
    # The decimals each column is recorded to on the sample (`_decimals`), _FULL for a
    # column with a coefficient of 0.0, whose recording nothing reads.
    decimals: tuple


def relations(
    X: np.ndarray,
    feature_names: Sequence[str],
    left_out: Sequence[int],
    intercept: bool,
    schema: Mapping[str, pl.DataType],
) -> tuple[Relation, ...]:
    """The relation of each left-out column of the sample's `X` (positions `left_out`) to
    the kept ones, in float64; `schema` gives each column's stored type."""
    if not left_out:
        return ()
    kept = [j for j in range(X.shape[1]) if j not in set(left_out)]
    with np.errstate(all="ignore"):
        X = np.asarray(X, np.float64)
        K = X[:, kept]
        found = []
        single = {c: schema[feature_names[c]] == pl.Float32 for c in range(X.shape[1])}
        for j in left_out:
            z = X[:, j]
            constant = bool(np.ptp(z) <= np.spacing(np.max(np.abs(z))))
            if constant and intercept:
                level, coefficients = float(np.mean(z)), np.zeros(len(kept))
            else:
                level, coefficients = _least_squares(z, K, intercept)
            residual = float(np.max(np.abs(z - (level + K @ coefficients))))
            columns = [j, *kept]
            involved = [j, *(c for c, b in zip(kept, coefficients) if b != 0.0)]
            recorded = pl.DataFrame({f"{c}": X[:, c] for c in involved}).select(
                _decimals(pl.col(f"{c}"), single[c]).max().alias(f"{c}") for c in involved
            ).row(0)
            recorded = dict(zip(involved, recorded))
            found.append(Relation(
                feature_names[j], tuple(feature_names[c] for c in kept), level, tuple(coefficients.tolist()),
                intercept, constant, residual, tuple(float(np.max(np.abs(X[:, c]))) for c in columns),
                tuple(single[c] for c in columns), tuple(recorded.get(c, _FULL) for c in columns),
            ))
    return tuple(found)


def _least_squares(z: np.ndarray, K: np.ndarray, intercept: bool) -> tuple[float, np.ndarray]:
    """The level and coefficients of z on the columns of K (and a constant): centred, so
    the level does not take the columns' offsets, and each column scaled to at most one,
    so that the solver's cut-off reads every column alike."""
    if K.shape[1] == 0:
        return (float(np.mean(z)) if intercept else 0.0), np.zeros(0)
    z_mean, K_mean = (np.mean(z), np.mean(K, axis=0)) if intercept else (0.0, np.zeros(K.shape[1]))
    centred, target = K - K_mean, z - z_mean
    scale = np.max(np.abs(centred), axis=0)
    scale[scale == 0] = 1.0
    size = float(np.max(np.abs(target))) or 1.0
    solution = np.linalg.lstsq(centred / scale, target / size, rcond=None)[0]
    coefficients = solution * size / scale
    return float(z_mean - K_mean @ coefficients), coefficients


def _decimals(value: pl.Expr, single: bool, most: int = _MOST_DECIMALS) -> pl.Expr:
    """The fewest decimals k, up to `most`, to which each value is recorded: those at
    which it lies within its own rounding (in single or double precision) of a multiple
    of 10^-k; _FULL where there is none, null for a null.

    The value times 10^k is the recorded integer times (1 + the stored value's relative
    rounding) (1 + the product's): within 2^-52 of it relatively in float64, 2^-23 in
    float32. A k is read only where that rounding is within 2^-4 of the integers'
    spacing, so that a value recorded to full precision passes it by chance one time in
    eight at most (ten areas' means at full precision are not taken for a recording to
    15 decimals); half a unit at a k past that is below 16 units in the last place of
    the value, about what the tolerance already gives the value's own rounding."""
    relative = 2.0**-23 if single else 2.0**-52
    value = value.cast(pl.Float64)
    found = []
    for k in range(most + 1):
        scaled = value * 10.0**k
        rounding = relative * scaled.abs()
        recorded = ((scaled - scaled.round()).abs() <= rounding) & (rounding <= 2.0**-4)
        found.append(pl.when(recorded).then(pl.lit(k, pl.Int8)))
    return pl.min_horizontal(*found, pl.when(value.is_not_null()).then(pl.lit(_FULL, pl.Int8)))


def _half_unit(largest: float, single: bool) -> float:
    """Half a unit in the last place of `largest`, in single or double precision."""
    return float(np.spacing(np.float32(largest) if single else np.float64(largest))) / 2


# --- the warning of the fit -----------------------------------------------------------


def warn_left_out(found: Sequence[Relation]) -> None:
    """Say which covariates the fit leaves out and why: a constant, or a combination."""
    if not found:
        return
    intercept = found[0].intercept
    constant = [r.name for r in found if r.constant]
    combined = [r.name for r in found if not r.constant]
    same = "so the model is fitted without them (the same fit, predictions and MSEs)."
    if constant:
        beside = "the intercept" if intercept else "the other covariates"
        log.warning(
            f"Covariate(s) {listing(constant)} are constant on the sample: their coefficients cannot be "
            f"estimated beside {beside}, {same}"
        )
    if combined:
        log.warning(
            f"Covariate(s) {listing(combined)} repeat a combination of the other covariates"
            f"{' and the intercept' if intercept else ''} to the precision of their stored values: their "
            f"coefficients cannot be estimated apart, {same}"
        )


# --- the relations in the population --------------------------------------------------


def _fitted(relation: Relation) -> list[tuple[str, float]]:
    """The kept covariates the relation uses, with their coefficients."""
    return [(name, c) for name, c in zip(relation.kept, relation.coefficients) if c != 0.0]


def _involved(found: Sequence[Relation]) -> list[str]:
    """Every column whose rounding enters a relation's tolerance, each once."""
    return list(dict.fromkeys(name for r in found for name in (r.name, *(n for n, _ in _fitted(r)))))


def _coarser(found: Sequence[Relation]) -> dict[str, int]:
    """The involved columns recorded to some decimals on the sample, with them: a census
    can record only these to fewer, and is examined for those fewer only."""
    return {
        name: d
        for r in found
        for name, d in zip((r.name, *r.kept), r.decimals)
        if d > 0 and name in _weights(r)
    }


def _departure(relation: Relation) -> pl.Expr:
    """A unit's |departure| from the relation, in float64."""
    fitted = pl.lit(relation.level, pl.Float64)
    for name, c in _fitted(relation):
        fitted = fitted + c * pl.col(name).cast(pl.Float64)
    return (pl.col(relation.name).cast(pl.Float64) - fitted).abs()


class CensusColumns(NamedTuple):
    """The working columns through which a census's aggregation by area carries the
    relations' largest departures, the involved columns' largest |values| and the
    decimals they are recorded to."""

    departures: tuple  # one per relation
    largest: dict  # covariate -> its working column
    decimals: dict  # covariate -> its working column, for those `_coarser` on the sample


def census_columns(found: Sequence[Relation], fresh) -> CensusColumns:
    """Working column names from `fresh(base)`, which gives a name no other column has."""
    return CensusColumns(
        tuple(fresh(f"departure_{i}") for i in range(len(found))),
        {name: fresh(f"largest_{i}") for i, name in enumerate(_involved(found))},
        {name: fresh(f"decimals_{i}") for i, name in enumerate(_coarser(found))},
    )


def by_units(found: Sequence[Relation], columns: CensusColumns, units: pl.LazyFrame) -> list[pl.Expr]:
    """Aggregations over a group of the census's `units`."""
    on_sample = _coarser(found)
    schema = units.collect_schema() if on_sample else {}
    return [
        *(_departure(r).max().alias(name) for r, name in zip(found, columns.departures)),
        *(pl.col(c).cast(pl.Float64).abs().max().alias(name) for c, name in columns.largest.items()),
        *(
            _decimals(pl.col(c), schema[c] == pl.Float32, on_sample[c] - 1).max().alias(name)
            for c, name in columns.decimals.items()
        ),
    ]


def by_groups(columns: CensusColumns) -> list[pl.Expr]:
    """Aggregations that merge groups of `by_units` (identifiers that name one area)."""
    names = (*columns.departures, *columns.largest.values(), *columns.decimals.values())
    return [pl.col(name).max() for name in names]


def reject_broken_in_census(
    found: Sequence[Relation],
    by_area: pl.DataFrame,
    area_col: str,
    columns: CensusColumns,
    schema: Mapping[str, pl.DataType],
    area_label: Mapping,
) -> None:
    """The check on a census aggregated by area with `by_units` and `by_groups`; `schema`
    gives the census's stored types."""
    if not found:
        return
    departures = np.column_stack([by_area[name].cast(pl.Float64).to_numpy() for name in columns.departures])
    largest = {c: by_area[name].max() for c, name in columns.largest.items()}
    recorded = {c: _or_none(by_area[name].to_numpy()) for c, name in columns.decimals.items()}
    _reject_broken(found, departures, by_area[area_col].to_numpy(), largest, recorded, schema, area_label)


def reject_broken_in_area_rows(
    found: Sequence[Relation], pop_agg: pl.DataFrame, area_col: str, schema: Mapping[str, pl.DataType],
    area_label: Mapping, sizes: np.ndarray,
) -> None:
    """The check on one row per area of covariate means, of `sizes` units: the relation
    is linear, so the means of units that keep it keep it too."""
    if not found:
        return
    departures = pop_agg.select(_departure(r).alias(f"{i}") for i, r in enumerate(found)).to_numpy()
    largest = {c: pop_agg[c].cast(pl.Float64).abs().max() for c in _involved(found)}
    _reject_broken(
        found, departures, pop_agg[area_col].to_numpy(), largest, _recorded_means(found, pop_agg, sizes), schema,
        area_label,
    )


def reject_broken_in_units(
    found: Sequence[Relation],
    df_pop: pl.DataFrame,
    rows: np.ndarray,
    areas: np.ndarray,
    area_label: Mapping,
) -> None:
    """The check on a collected census, unit by unit in float64: `rows` gives each
    unit's position in `areas`. One relation and one column at a time, so that no
    float64 copy of the whole census is made."""
    if not found:
        return
    departures = np.zeros((len(areas), len(found)))
    for i, relation in enumerate(found):
        fitted = np.full(df_pop.height, relation.level)
        for name, c in _fitted(relation):
            fitted += c * df_pop[name].cast(pl.Float64).to_numpy()
        departure = np.abs(df_pop[relation.name].cast(pl.Float64).to_numpy() - fitted, out=fitted)
        np.maximum.at(departures[:, i], rows, departure)
    # From each column's extremes, which need no float64 copy of it.
    involved = _involved(found)
    extremes = df_pop.select(
        pl.max_horizontal(pl.col(c).max().cast(pl.Float64).abs(), pl.col(c).min().cast(pl.Float64).abs()).alias(
            f"{i}"
        )
        for i, c in enumerate(involved)
    ).row(0)
    largest = dict(zip(involved, extremes))
    _reject_broken(found, departures, areas, largest, _recorded(found, df_pop, rows, len(areas)), df_pop.schema,
                   area_label)


def _or_none(decimals: np.ndarray) -> np.ndarray:
    """Per-area decimals as integers, _FULL (no rounding) for an area without a value."""
    decimals = np.asarray(decimals, np.float64)
    return np.where(np.isnan(decimals), _FULL, decimals).astype(np.int64)


def _recorded(found: Sequence[Relation], census: pl.DataFrame, rows: np.ndarray, n_areas: int) -> dict:
    """The decimals of each area of a collected census (`rows` gives each unit's area),
    the most among its units, for the involved columns it records to fewer than the
    sample: _FULL in an area that records them to as many."""
    on_sample = _coarser(found)
    if not on_sample:
        return {}
    per_unit = census.select(
        _decimals(pl.col(c), census.schema[c] == pl.Float32, d - 1).fill_null(-1).alias(f"{i}")
        for i, (c, d) in enumerate(on_sample.items())
    )
    recorded = {}
    for c, column in zip(on_sample, per_unit.iter_columns()):
        most = np.full(n_areas, -1, np.int8)
        np.maximum.at(most, rows, column.to_numpy())
        recorded[c] = np.where(most < 0, _FULL, most).astype(np.int64)
    return recorded


def _recorded_means(found: Sequence[Relation], means: pl.DataFrame, sizes: np.ndarray) -> dict:
    """The decimals each area's mean of an involved column is recorded to, whatever the
    sample's: a mean carries more decimals than the units it averages, so a published
    table may round shares of whole numbers to 4 decimals. A column whose every mean is
    a whole number of the sample's last recorded place over the area's size holds the
    units' exact means (of 0/1 dummies, of cents), whose decimals are no rounding: only
    fewer decimals than the sample's are read there."""
    on_sample = {name: d for r in found for name, d in zip((r.name, *r.kept), r.decimals) if name in _weights(r)}
    single = {c: means.schema[c] == pl.Float32 for c in on_sample}
    read = means.select(
        _decimals(pl.col(c), single[c]).fill_null(_FULL).alias(f"{i}") for i, c in enumerate(on_sample)
    )
    recorded = {}
    for (c, d), column in zip(on_sample.items(), read.iter_columns()):
        decimals = column.to_numpy().astype(np.int64)
        if d < _FULL and not single[c] and _exact_means(means[c].cast(pl.Float64).to_numpy(), sizes, d):
            decimals = np.where(decimals < d, decimals, _FULL)
        recorded[c] = decimals
    return recorded


def _exact_means(values: np.ndarray, sizes: np.ndarray, decimals: int) -> bool:
    """Whether every mean is a whole number of units in the `decimals`-th place over its
    area's size, to float64's rounding of a mean (a sum of a million terms at most)."""
    with np.errstate(all="ignore"):
        whole = np.asarray(values, np.float64) * np.asarray(sizes, np.float64) * 10.0**decimals
        return bool(np.all(np.abs(whole - np.round(whole)) <= 2.0**-30 * np.maximum(np.abs(whole), 1.0)))


def _weights(relation: Relation) -> dict[str, float]:
    """Each involved column's weight in a departure from the relation."""
    return {relation.name: 1.0, **{name: abs(c) for name, c in _fitted(relation)}}


def _allowed(relation: Relation, recorded: Mapping[str, np.ndarray]) -> dict[str, np.ndarray]:
    """The relation's columns whose rounding the population's recording allows, with
    the decimals of each area (_FULL where it allows none)."""
    return {name: recorded[name] for name in _weights(relation) if name in recorded}


def _half_place(decimals: np.ndarray) -> np.ndarray:
    """Half a unit in the last of `decimals` places: what a value recorded to them may
    stand for; nothing at _FULL, the stored type's own precision."""
    return np.where(decimals < _FULL, 0.5 * 10.0 ** -np.asarray(decimals, np.float64), 0.0)


def _tolerance(
    relation: Relation, population: Mapping[str, tuple[float, bool]], allowed: Mapping[str, np.ndarray]
):
    """What the rounding of the stored values lets a unit depart from the relation, one
    per area where `allowed` gives the decimals of each area's recording (`_allowed`);
    `population` holds the population's largest |value| of each column and whether it
    is stored in single precision."""
    weights = _weights(relation)
    on_sample = dict(zip((relation.name, *relation.kept), zip(relation.largest, relation.single)))
    stored = computed = 0.0
    for name, weight in weights.items():
        largest, single = on_sample[name]
        largest_there, single_there = population.get(name, (0.0, False))
        largest = max(largest, largest_there)
        stored += weight * _half_unit(largest, single or single_there)
        computed += weight * _half_unit(largest, False)
    # A value recorded to k decimals stands for anything within half a unit of the k-th.
    rounded = sum((weights[name] * _half_place(k) for name, k in allowed.items()), 0.0)
    # Twice the stored values' own rounding, plus the float64 rounding of the departure's
    # products and sums, at most two per term, each within eps (at most four half units)
    # of what it adds: 16 half units per term bound it with room to spare.
    return np.maximum(2.0 * stored + 16.0 * len(weights) * computed + rounded, _SAMPLE_RESIDUALS * relation.residual)


def _reject_broken(
    found: Sequence[Relation],
    departures: np.ndarray,
    areas: np.ndarray,
    largest: Mapping[str, float],
    recorded: Mapping[str, np.ndarray],
    schema: Mapping[str, pl.DataType],
    area_label: Mapping,
) -> None:
    """`departures` holds the largest |departure| of each area of `areas` (rows) from
    each relation (columns); `largest` the population's largest |value| of each involved
    column, `recorded` the decimals of each area whose rounding its recording allows."""
    population = {c: (float(v or 0.0), schema[c] == pl.Float32) for c, v in largest.items()}
    order = area_label.values()
    broken = []
    for relation, departure in zip(found, departures.T):
        allowed = _allowed(relation, recorded)
        with np.errstate(invalid="ignore"):
            flagged = departure > _tolerance(relation, population, allowed)
        if flagged.any():
            labels = in_area_order([area_label[a] for a in areas[flagged]], among=order)
            # A rounding within what the stored values' own allow widened nothing.
            unrounded = _tolerance(relation, population, {})
            wider = {
                name: np.where(weight * _half_place(k) > unrounded, k, _FULL)
                for name, weight in _weights(relation).items()
                if (k := allowed.get(name)) is not None
            }
            broken.append((relation, listing(labels, _LISTED), _stated(wider, flagged, areas, area_label, order)))
    if broken:
        raise ModelError(title="Left-out covariate breaks its relation in the population", detail=_detail(broken))


def _stated(
    allowed: Mapping[str, np.ndarray], flagged: np.ndarray, areas: np.ndarray, area_label: Mapping, order
) -> dict:
    """The rounding allowed in the `flagged` areas, column by column: its decimals with
    the areas that had them (in the caller's `order`), or with None where every flagged
    area had the same."""
    stated = {}
    for name, decimals in allowed.items():
        decimals, there = decimals[flagged], areas[flagged]
        found = sorted(set(decimals[decimals < _FULL].tolist()), reverse=True)
        if len(found) == 1 and np.all(decimals == found[0]):
            stated[name] = [(found[0], None)]
        elif found:
            stated[name] = [
                (k, listing(in_area_order([area_label[a] for a in there[decimals == k]], among=order), _LISTED))
                for k in found
            ]
    return stated


def _equation(relation: Relation) -> str:
    """The relation as an equation, coefficients to 6 significant digits, without the
    terms that round to nothing against the sample's largest values."""
    tolerance = _tolerance(relation, {}, {})
    largest = dict(zip(relation.kept, relation.largest[1:]))
    text = f"{relation.level:.6g}" if abs(relation.level) > tolerance else ""
    for name, c in _fitted(relation):
        if abs(c) * largest[name] <= tolerance:
            continue
        term = f"{abs(c):.6g}·{name}"
        text = f"{text} {'-' if c < 0 else '+'} {term}" if text else f"{'-' if c < 0 else ''}{term}"
    return f"{relation.name} = {text or '0'}"


def _beyond(coarser: Mapping[str, list]) -> str:
    """The rounding that a departure exceeds, where the population's recording allows
    one (`_stated`)."""
    if not coarser:
        return ""

    def places(k: int) -> str:
        return "whole numbers" if k == 0 else f"{k} decimal{'s' if k > 1 else ''}"

    if all(areas is None for found in coarser.values() for _, areas in found):
        decimals = {c: found[0][0] for c, found in coarser.items()}
        if len(set(decimals.values())) == 1:
            return f" beyond the census's rounding to {places(next(iter(decimals.values())))}"
        return f" beyond the census's rounding of {listing(f'{c} to {places(k)}' for c, k in decimals.items())}"

    def rounding(found: list) -> str:
        return " and ".join(f"to {places(k)}" + (f" in area(s) {areas}" if areas else "") for k, areas in found)

    return f" beyond the census's rounding of {listing(f'{c} {rounding(found)}' for c, found in coarser.items())}"


def _clause(relation: Relation, areas: str, coarser: Mapping[str, list]) -> str:
    name = relation.name
    if not any(relation.coefficients):
        return (
            f"Covariate '{name}' is constant ({relation.level:.6g}) on the sample, so the model is fitted "
            f"without it, but it differs from {relation.level:.6g}{_beyond(coarser)} in the population of "
            f"area(s) {areas}"
        )
    others = "the other covariates and the intercept" if relation.intercept else "the other covariates"
    return (
        f"Covariate '{name}' repeats a combination of {others} on the sample ({_equation(relation)}), so "
        f"the model is fitted without it, but the population of area(s) {areas} departs from that relation"
        f"{_beyond(coarser)}"
    )


def _detail(broken: Sequence[tuple[Relation, str, Mapping[str, list]]]) -> str:
    if len(broken) == 1:
        relation, areas, coarser = broken[0]
        where = (
            f"it differs from {relation.level:.6g}" if not any(relation.coefficients) else "the relation does not hold"
        )
        return (
            f"{_clause(relation, areas, coarser)}: the sample cannot estimate its coefficient, and the estimates "
            f"there would take it as zero. Leave it out of x, or add sample units where {where}."
        )
    clauses = [_clause(*entry) for entry in broken]
    joined = "; ".join([clauses[0], *(c[0].lower() + c[1:] for c in clauses[1:])])
    return (
        f"{joined}. The sample cannot estimate their coefficients, and the estimates in those areas would take "
        "them as zero. Leave them out of x, or add sample units where they depart from their relations."
    )
