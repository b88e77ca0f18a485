"""Input collection and checks shared by the roads: the area-level fit, the unit-level
EBLUP (census or aggregated population) and the EBP.

Each check is written once and raised where the fact is first known, with a text that
names the column, the first few areas or values and the fix.
"""

import numbers
from typing import Any, Mapping, Sequence

import numpy as np
import polars as pl

from orvo import ModelError

from orvo_sae.core.utils import CategoricalTerm, dummy_column

# Error messages name this many offending areas or values, then count the rest.
_SHOWN = 5


def listing(items: Sequence[Any], shown: int = _SHOWN) -> str:
    """The first few items as text, with a count of the rest."""
    items = list(items)
    text = ", ".join(str(item) for item in items[:shown])
    rest = len(items) - shown
    return f"{text} and {rest} more" if rest > 0 else text


# --- arguments ---------------------------------------------------------------------


def check_whole_number(value: Any, name: str, minimum: int, what: str, example: int) -> None:
    """`value` must be an integer (not a bool) of at least `minimum`; checked before any
    data is read, so a bad count fails fast and never reaches a compiled kernel."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < minimum:
        raise ValueError(
            f"{name}={value!r} is not a valid {what}: give a whole number of at least "
            f"{minimum} (e.g. {name}={example})."
        )


def reject_repeated_columns(area_col: str, y: str, feature_names: Sequence[str]) -> None:
    """Every model column appears once: a covariate that repeats another, the outcome
    or the area would select one column twice."""
    roles: dict[str, list[str]] = {}
    for name, role in [(area_col, "the area"), (y, "the outcome"), *((c, "a covariate") for c in feature_names)]:
        roles.setdefault(name, []).append(role)
    repeated = [f"{name!r} ({' and '.join(r)})" for name, r in roles.items() if len(r) > 1]
    if repeated:
        raise ValueError(
            f"Column(s) {listing(repeated)} appear more than once in the model. List each "
            "covariate once, and neither the outcome nor the area among the covariates."
        )


# --- internal column names ------------------------------------------------------------


def fresh_name(base: str, taken: Sequence[str]) -> str:
    """A column name for the library's own use that no caller column has."""
    taken = set(taken)
    name = base
    while name in taken:
        name = f"_{name}"
    return name


# --- area identifiers ----------------------------------------------------------------


def reject_area_collisions(identifiers: pl.DataFrame, col: str, raw: str, frame: str) -> None:
    """Two identifiers of one frame that read as one area would merge silently.

    `identifiers` holds the frame's distinct identifiers, standardised in `col` and as
    the caller wrote them in `raw`.
    """
    collisions = (
        identifiers.drop_nulls(col)
        .group_by(col)
        .agg(pl.col(raw).sort())
        .filter(pl.col(raw).list.len() > 1)
        .sort(col)
    )
    if collisions.height == 0:
        return
    groups = [" and ".join(repr(v) for v in ids) for ids in collisions[raw].to_list()]
    raise ModelError(
        title="Colliding area identifiers",
        detail=(
            f"The area column '{col}' of {frame} holds distinct identifiers that name one "
            f"area once compared as text: {listing(groups)}. Identifiers are compared without "
            "surrounding blanks, a trailing '.0' or leading zeros (so that 7, 7.0 and '007' match "
            "across frames), and these would be merged into one area. Give every area one "
            "identifier."
        ),
    )


# --- column values -------------------------------------------------------------------


def reject_non_numeric(schema: Mapping[str, pl.DataType], columns: Mapping[str, str], frame: str = "") -> None:
    """Columns must hold numbers (Boolean flags count, as 0/1); text would be converted
    quietly or fail deep inside the fit. `columns` maps the frame's column names to the
    names the caller knows them by."""
    not_numeric = [
        f"{shown!r} ({schema[c]})"
        for c, shown in columns.items()
        if not (schema[c].is_numeric() or schema[c] == pl.Boolean)
    ]
    if not_numeric:
        where = f" of {frame}" if frame else ""
        raise ModelError(
            title="Non-numeric columns",
            detail=f"Column(s) {listing(not_numeric)}{where} do not hold numbers. Cast them to a "
            "numeric type, or give a categorical covariate as Cat(<name>).",
        )


def reject_missing_values(df: pl.DataFrame, columns: Mapping[str, str], area_ids: np.ndarray) -> None:
    """Nulls (left in when `drop_nulls` is false) and NaN in the model's columns, named
    column by column with the areas they fall in. NaN is a value, not a null, so
    `drop_nulls` does not remove it."""
    problems = []
    for c, shown in columns.items():
        series = df[c]
        null = series.is_null().to_numpy()
        nan = series.is_nan().fill_null(False).to_numpy() if series.dtype.is_float() else np.zeros(len(null), bool)
        if null.any():
            problems.append(f"{int(null.sum())} null(s) in {shown!r} (area(s) {_areas(area_ids, null)})")
        if nan.any():
            problems.append(f"{int(nan.sum())} NaN in {shown!r} (area(s) {_areas(area_ids, nan)})")
    if not problems:
        return
    has_nan = any(" NaN in " in p for p in problems)
    if has_nan:
        fix = (
            "NaN is not a null: drop_nulls=True drops nulls only. Drop or fill the NaN rows "
            "(Polars' fill_nan(None) turns them into nulls)."
        )
        if any(" null(s) in " in p for p in problems):
            fix += " Pass drop_nulls=True to drop the rows with nulls."
    else:
        fix = "Pass drop_nulls=True to drop those rows, or fill them in."
    raise ModelError(title="Input data contains NaNs", detail=f"Missing values: {'; '.join(problems)}. {fix}")


def infinite_values_error(bad: Sequence[tuple[str, str]], hint: str) -> ModelError:
    """`bad` pairs a column with the areas where it is infinite."""
    found = "; ".join(f"Column {c!r} is infinite for area(s) {areas}" for c, areas in bad)
    return ModelError(title="Infinite values", detail=f"{found}. {hint}")


def reject_infinite(df: pl.DataFrame, columns: Mapping[str, str], area_ids: np.ndarray) -> None:
    """Infinite outcomes or covariates, named column by column with their areas."""
    bad = []
    for c, shown in columns.items():
        if df[c].dtype.is_float():
            infinite = df[c].is_infinite().fill_null(False).to_numpy()
            if infinite.any():
                bad.append((shown, _areas(area_ids, infinite)))
    if bad:
        raise infinite_values_error(
            bad, "The outcome and covariates must be finite numbers; check how they were computed."
        )


def _areas(area_ids: np.ndarray, mask: np.ndarray) -> str:
    return listing(sorted(set(np.asarray(area_ids)[mask].tolist()), key=str))


def reject_constant_outcome(y_vec: np.ndarray, y: str) -> None:
    """An outcome without variation leaves nothing for the variance components to fit."""
    if len(y_vec) and np.ptp(y_vec) == 0:
        raise ModelError(
            title="Constant outcome",
            detail=(
                f"Every sample value of '{y}' is {y_vec[0].item()!r}, so there is no variation for the "
                "model to split between areas and units. Check the outcome column; a constant "
                "outcome needs no model."
            ),
        )


# --- variance components -------------------------------------------------------------


def reject_unidentified_variances(area_indices: np.ndarray, n_areas: int, unique_areas: Sequence[Any]) -> None:
    """The nested-error model separates sigma_u from sigma_e only with units of at least
    two areas and some area holding two units or more."""
    if n_areas == 1:
        raise ModelError(
            title="Variance components not identifiable",
            detail=(
                f"The sample holds one area ({unique_areas[0]!r}), whose single area effect says "
                "nothing about their spread: sigma_u could take any value. Add sample units from "
                "other areas (the model needs at least two, and more for a useful estimate)."
            ),
        )
    if np.bincount(area_indices, minlength=n_areas).max() <= 1:
        raise ModelError(
            title="Variance components not identifiable",
            detail=(
                f"Every one of the {n_areas} sample areas holds exactly one unit, so the data "
                "identify only the total variance sigma_u^2 + sigma_e^2, not how it splits between "
                "area effects and unit errors. Add areas with two or more sample units."
            ),
        )


# --- categorical covariates in a population frame -------------------------------------


def population_features(
    feature_names: Sequence[str], categoricals: Sequence[CategoricalTerm], pop_schema: Mapping[str, pl.DataType]
) -> tuple[list[pl.Expr], list[CategoricalTerm]]:
    """The covariate columns of a unit-level census, under the model-matrix names.

    A categorical term's dummies are built from the census's own column, as on the
    sample; a census without that column may hold them ready-made under the dummy
    names. Returns the expressions and the categorical terms read from the census
    (whose levels must all be known to the sample).
    """
    from_census = [term for term in categoricals if term.name in pop_schema]
    for term in from_census:
        _require_comparable_levels(term, pop_schema[term.name])
    dummies = {
        column: (term.name, level)
        for term in from_census
        for level, column in zip(term.levels[1:], term.columns)
    }
    exprs = [dummy_column(*dummies[name], name) if name in dummies else pl.col(name) for name in feature_names]
    return exprs, from_census


def _require_comparable_levels(term: CategoricalTerm, pop_dtype: pl.DataType) -> None:
    """The census's levels are compared with the sample's: text against numbers would
    either fail or match nothing."""
    if not term.levels:
        return
    sample_dtype = pl.Series(list(term.levels)).dtype
    if _level_kind(sample_dtype) == _level_kind(pop_dtype):
        return
    raise ModelError(
        title="Categorical levels of different types",
        detail=(
            f"Cat('{term.name}') takes its levels from the sample column '{term.name}' ({sample_dtype}), "
            f"but the population column '{term.name}' is {pop_dtype}, so the levels cannot be matched. "
            "Cast one of the two columns to the type of the other."
        ),
    )


def _level_kind(dtype: pl.DataType):
    if dtype.is_numeric():
        return "number"
    if dtype in (pl.String, pl.Categorical) or isinstance(dtype, (pl.Categorical, pl.Enum)):
        return "text"
    return dtype


def unseen_levels(lf: pl.LazyFrame, categoricals: Sequence[CategoricalTerm]) -> pl.LazyFrame | None:
    """One row: for each categorical term, the sorted values of the census column that
    the sample never takes (nulls aside)."""
    if not categoricals:
        return None
    return lf.select(
        pl.col(term.name)
        .filter(pl.col(term.name).is_not_null() & ~pl.col(term.name).is_in(list(term.levels)))
        .unique()
        .sort()
        .implode()
        .alias(f"{i}")
        for i, term in enumerate(categoricals)
    )


def reject_unseen_levels(found: pl.DataFrame | None, categoricals: Sequence[CategoricalTerm], frame: str) -> None:
    """A level without a coefficient would be treated as the reference level."""
    if found is None:
        return
    unseen = [
        (term, values) for term, values in zip(categoricals, found.row(0)) if values is not None and len(values)
    ]
    if unseen:
        listed = "; ".join(f"'{term.name}': {listing([repr(v) for v in values])}" for term, values in unseen)
        raise ModelError(
            title="Unseen categorical levels",
            detail=(
                f"The {frame} holds level(s) of categorical covariates that the sample never takes "
                f"({listed}). The model has no coefficient for them, so their units would be "
                "treated as the reference level. Merge those levels with observed ones, or leave "
                "their units out of the population."
            ),
        )
