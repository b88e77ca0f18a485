"""Input collection and checks shared by the roads: the area-level fit, the unit-level
EBLUP (census or aggregated population) and the EBP.

Each check is written once and raised where the fact is first known, with a text that
names the column, the first few areas or values and the fix.
"""

import decimal
import difflib
import math
import numbers
from typing import Any, Mapping, NamedTuple, Sequence

import numpy as np
import polars as pl
import polars.selectors as cs
from polars.exceptions import ColumnNotFoundError

from orvo import RE, Cat, Feature, ModelError

from orvo_sae.core import options
from orvo_sae.core.utils import CategoricalTerm, ModelTerms, area_order, dummy_column, in_area_order, listing
from orvo_sae.models import _repeats
from orvo_sae.models._identifiability import reject_area_determining_covariates

# --- arguments ---------------------------------------------------------------------


def lazy_data(data: Any, refusal: str) -> pl.LazyFrame:
    """The model's data as a lazy query: only a Polars frame is accepted (`refusal`
    says what to pass instead)."""
    if not isinstance(data, (pl.DataFrame, pl.LazyFrame)):
        raise TypeError(refusal)
    return data.lazy()


def check_whole_number(value: Any, name: str, minimum: int, what: str, example: int) -> None:
    """`value` must be an integer (not a bool) of at least `minimum`; checked before any
    data is read, so a bad count fails fast and never reaches a compiled kernel."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < minimum:
        raise ValueError(
            f"{name}={value!r} is not a valid {what}: give a whole number of at least "
            f"{minimum} (e.g. {name}={example})."
        )


def check_number(value: Any, name: str, what: str, example: Any, minimum: float | None = None) -> None:
    """`value` must be a finite real number (`is_real_number`), of at least `minimum`
    when one is given; checked before any data is read, so that a NaN or a text fails
    here rather than as a fit that did not converge or a NumPy error."""
    if not _is_finite_number(value) or (minimum is not None and as_float(value) < minimum):
        at_least = f" of at least {minimum}" if minimum is not None else ""
        raise ValueError(
            f"{name}={value!r} is not a valid {what}: give a finite number{at_least} (e.g. {name}={example})."
        )


def _is_finite_number(value: Any) -> bool:
    return is_real_number(value) and math.isfinite(as_float(value))


def is_real_number(value: Any) -> bool:
    """What every argument that takes a real number accepts: a Python or NumPy scalar, a
    0-d array of one (what a JAX function returns), a `Decimal` or a `Fraction`; neither
    a bool nor a text, which `float` would read as one."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, (numbers.Real, decimal.Decimal)):
        return True
    dtype = getattr(value, "dtype", None)
    return dtype is not None and np.ndim(value) == 0 and np.dtype(dtype).kind in "iuf"


def as_float(value: Any) -> float:
    """The float of a real number (`is_real_number`). A signalling NaN, which `float`
    refuses, is NaN, and a number beyond the floats' range an infinity, so that the
    checks of finiteness name them rather than a conversion error."""
    try:
        return float(value)
    except ValueError:
        return math.nan
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def numeric_value(value: Any) -> Any:
    """A real number (`is_real_number`) as the numerics take it: a `Decimal` or a
    `Fraction`, which NumPy and JAX do not compute with, as its float; a Python or NumPy
    number as it is, since the type of a scalar passed to a compiled program decides
    how it promotes there."""
    if isinstance(value, (int, float, np.generic, np.ndarray)):
        return value
    return as_float(value)


def check_fit_controls(tol: Any, max_iter: Any) -> None:
    """The optimiser's tolerance and iteration limit, as every fit passes them on."""
    check_number(tol, "tol", "tolerance", 1e-4, minimum=0)
    check_whole_number(max_iter, "max_iter", 1, "iteration limit", 100)


def check_draws(n_mc: Any) -> None:
    """The EBP's Monte Carlo draws per area, as the EBP and the warm-up pass them on."""
    check_whole_number(n_mc, "n_mc", 1, "number of Monte Carlo draws", 200)


def check_transformation(boxcox_param: Any, boxcox_bounds: Any, transform_shift: Any) -> float:
    """The EBP's shift, Box-Cox parameter (None: estimated) and search interval of
    the estimate; the interval is checked even where no estimate uses it. Returns the
    shift as the numerics take it (`numeric_value`), None read as no shift (0.0), so
    that the statistics of a fit without one pass back as they are."""
    if transform_shift is None:
        transform_shift = 0.0
    check_number(transform_shift, "transform_shift", "shift of the outcome", 0.0)
    transform_shift = numeric_value(transform_shift)
    if boxcox_param is not None and not _is_finite_number(boxcox_param):
        raise ValueError(
            f"boxcox_param={boxcox_param!r} is not a valid Box-Cox parameter: give a finite number "
            "(e.g. boxcox_param=0.5), or None to estimate it."
        )
    try:
        pair = tuple(boxcox_bounds)
    except TypeError:
        pair = ()
    if len(pair) != 2 or not all(map(_is_finite_number, pair)) or not as_float(pair[0]) < as_float(pair[1]):
        raise ValueError(
            f"boxcox_bounds={boxcox_bounds!r} is not a valid search interval of the Box-Cox parameter: "
            "give two finite numbers, the lower below the upper (e.g. boxcox_bounds=(-2.0, 2.0))."
        )
    return transform_shift


def transformation_kind(transformation: Any) -> str:
    """The canonical EBP transformation ("boxcox", "log" or "none") of an option text;
    None is no transformation, as the statistics of a fit without one name it."""
    if transformation is None:
        return "none"
    return options.normalize(transformation, options.TRANSFORMATION, "transformation")


# A seed becomes the 64-bit integer that a random key is made of.
_SEED_LOW, _SEED_HIGH = -(2**63), 2**63

# The random states the parent package makes a seed of, besides an integer.
_GENERATORS = (np.random.Generator, np.random.RandomState)


def check_seed(rstate: Any, seed: Any = None) -> None:
    """A random state must be one the package takes, an integer seed one that fits in
    64 bits. `seed` is the one derived from `rstate` (None: `rstate` itself).

    The kind is checked by type, so that a generator's state is not consumed by a
    fit that draws nothing; a bool is no seed, though Python counts it an integer.
    """
    if isinstance(rstate, (bool, np.bool_)) or not (
        rstate is None or isinstance(rstate, (numbers.Integral, *_GENERATORS))
    ):
        raise TypeError(
            f"rstate={rstate!r} is not a random state: rstate must be an integer seed (e.g. rstate=42), "
            "a NumPy Generator or RandomState, or None."
        )
    value = rstate if seed is None else seed
    if not isinstance(value, numbers.Integral) or _SEED_LOW <= int(value) < _SEED_HIGH:
        return
    given = "is" if isinstance(rstate, numbers.Integral) else f"gives the seed {value}, which is"
    raise ValueError(
        f"rstate={rstate!r} {given} not a valid seed: a seed is an integer in [-2**63, 2**63). Give "
        "such an integer (e.g. rstate=42), a NumPy Generator or RandomState, or None."
    )


def check_flag(value: Any, name: str, example: bool) -> None:
    """A switch must be True or False: read by truthiness, "no" would mean yes."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}={value!r} is not True or False: {name} takes a bool (e.g. {name}={example}).")


def _described(value: Any) -> str:
    # An expression's repr carries its address, a series' its rows.
    if isinstance(value, pl.Expr):
        return f"the Polars expression {value}"
    if isinstance(value, pl.Series):
        return f"a Polars Series (named {value.name!r})"
    return repr(value)


def column_name(value: Any, name: str, example: str, terms: tuple = ()) -> str:
    """The column a single-column argument names: a column name, or one of the parent
    package's `terms` naming one. A Polars expression is neither, though it has a
    `name` attribute too (a namespace)."""
    if isinstance(value, str):
        return value
    if terms and isinstance(value, terms):
        return value.name
    kinds = " or ".join(t.__name__ for t in terms)
    takes = f"a column name or a {kinds} term" if terms else "a column name"
    computed = "; an expression must first become a column (with_columns)" if isinstance(value, pl.Expr) else ""
    raise TypeError(
        f"{name} takes {takes}, not {_described(value)}. Name a column of the data, e.g. {name}={example}{computed}."
    )


def area_column(area: Any) -> str:
    """The name of the area column, given by name or as a Feature or RE term."""
    return column_name(area, "area", "'district'", (Feature, RE))


def covariate_terms(x: Any, terms: tuple = (Feature, Cat)) -> list[str | Cat]:
    """The covariates `x` parsed once, for the column checks and `resolve_model_terms`
    alike: in order, the column of a name or a term, a categorical term as it is (its
    levels are read from the data later). `x` is a column name or one of `terms`, or a
    list or tuple of them."""
    items = list(x) if isinstance(x, (list, tuple)) else [x]
    example = "['x1', Cat('region')]" if Cat in terms else "['x1', 'x2']"
    return [
        item if Cat in terms and isinstance(item, Cat) else column_name(item, "x", example, terms) for item in items
    ]


class ModelColumns(NamedTuple):
    """The columns that a fit's column arguments name, checked before any data is read."""

    area: str
    covariates: list  # `covariate_terms` of x
    read: list  # the area, the outcome and the covariates' own columns, in that order


def model_columns(y: Any, x: Any, area: Any) -> ModelColumns:
    """The area, outcome and covariate arguments of a fit, each refused unless it
    names a column as that argument may."""
    area_col = area_column(area)
    read = [area_col, column_name(y, "y", "'income'")]
    covariates = covariate_terms(x)
    read += [item.name if isinstance(item, Cat) else item for item in covariates]
    return ModelColumns(area_col, covariates, read)


def check_frame(value: Any, name: str, what: str) -> None:
    """`value` must be a Polars frame, like the models' own data; checked before any
    data is read."""
    kind = type(value).__qualname__ if type(value).__module__ == "builtins" else (
        f"{type(value).__module__}.{type(value).__qualname__}"
    )
    lazy_data(
        value,
        f"{name} takes a Polars DataFrame or LazyFrame ({what}), not {kind}. Convert it first, "
        "e.g. with pl.from_pandas for a pandas frame or pl.DataFrame for a dict of columns.",
    )


def reject_repeated_columns(
    area_col: str, y: str, terms: ModelTerms, variance: str | None = None, pop_size: str | None = None
) -> None:
    """Every model column has one role: a covariate that repeats another, the outcome,
    the area or the sampling variance would select one column twice.

    A categorical term counts as its own column as well as its dummies: Cat(<area>)
    would fit area dummies beside the area effect, whose sigma_u no data could then
    identify, and a covariate also given as Cat is exactly collinear with its dummies
    and the intercept. The population size may be a covariate too, but the area
    identifiers are no sizes.
    """
    not_covariates = [(area_col, "the area"), (y, "the outcome")]
    if variance is not None:
        not_covariates.append((variance, "the sampling variance"))
    covariates = [(c, "a covariate") for c in terms.names]
    covariates += [(term.name, "a categorical covariate") for term in terms.categoricals]
    roles: dict[str, list[str]] = {}
    for name, role in not_covariates + covariates:
        roles.setdefault(name, []).append(role)
    if pop_size is not None and pop_size == area_col:
        roles[area_col].append("the population size")
    repeated = [f"{name!r} ({' and '.join(r)})" for name, r in roles.items() if len(r) > 1]
    if repeated:
        *others, last = [role for _, role in not_covariates]
        kept = f"{', '.join(others)} and {last}"
        raise ValueError(
            f"Column(s) {listing(repeated)} appear more than once in the model. Give each column one "
            f"role: list each covariate once, and keep {kept} out of the covariates, as names and "
            "as Cat terms."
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
    order = area_order(identifiers[raw].drop_nulls().to_list())
    colliding = sorted(collisions[raw].to_list(), key=lambda ids: order(ids[0]))
    groups = [" and ".join(repr(v) for v in ids) for ids in colliding]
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


def reject_nested_area(lf: pl.LazyFrame, col: str, frame: str) -> None:
    """Identifiers are compared as text, which a list, array, struct or object has
    none of; read from the schema, before any data is."""
    dtype = lf.collect_schema().get(col)
    if dtype is not None and (dtype.is_nested() or dtype == pl.Object):
        raise ModelError(
            title="Unusable area identifiers",
            detail=(
                f"The area column '{col}' of {frame} is of type {dtype}, whose values cannot be "
                "compared as area identifiers. Give each area one number or text, for example by "
                "taking one field or element of it into a column of its own."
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


def non_finite(values):
    """NaN or infinite, element-wise: the one test of finiteness of the fits' inputs.

    On a Polars expression a null stays null (the fits have their own rules for
    nulls) and integer and Boolean columns are finite; on a NumPy array of floats it
    is the plain mask.
    """
    if isinstance(values, pl.Expr):
        return ~values.cast(pl.Float64).is_finite()
    return ~np.isfinite(values)


def infinite_values_error(bad: Sequence[tuple[str, str]], hint: str) -> ModelError:
    """`bad` pairs a column with the areas where it is infinite."""
    found = "; ".join(f"Column {c!r} is infinite for area(s) {areas}" for c, areas in bad)
    return ModelError(title="Infinite values", detail=f"{found}. {hint}")


def reject_infinite(df: pl.DataFrame, columns: Mapping[str, str], area_ids: np.ndarray) -> None:
    """Infinite outcomes or covariates, named column by column with their areas; run
    after `reject_missing_values`, so that what is not finite is infinite."""
    flags = df.select(non_finite(pl.col(c)).fill_null(False) for c in columns)
    bad = []
    for c, shown in columns.items():
        infinite = flags[c].to_numpy()
        if infinite.any():
            bad.append((shown, _areas(area_ids, infinite)))
    if bad:
        raise infinite_values_error(
            bad, "The outcome and covariates must be finite numbers; check how they were computed."
        )


def _areas(area_ids: np.ndarray, mask: np.ndarray) -> str:
    """The areas of the rows in `mask`, in the results' order of the areas of `area_ids`."""
    area_ids = np.asarray(area_ids)
    return listing(in_area_order(set(area_ids[mask].tolist()), among=set(area_ids.tolist())))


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
    """One row: for each categorical term, the sorted distinct values of the census
    column (nulls aside), which `reject_unseen_levels` compares with the sample's."""
    if not categoricals:
        return None
    # Compared in Python, by value: a census column of integers holds the levels of a
    # sample column of floats, which a query of the two types would refuse to compare.
    return lf.select(
        pl.col(term.name).drop_nulls().unique().sort().implode().alias(f"{i}") for i, term in enumerate(categoricals)
    )


def reject_unseen_levels(found: pl.DataFrame | None, categoricals: Sequence[CategoricalTerm], frame: str) -> None:
    """A level without a coefficient would be treated as the reference level."""
    if found is None:
        return
    unseen = [
        (term, unknown) for term, values in zip(categoricals, found.row(0))
        if (unknown := _unknown_values(values or [], term.levels))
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


def _unknown_values(values: Sequence[Any], levels: Sequence[Any]) -> list:
    """The `values` equal to none of `levels` (1 and 1.0 are one level; NaN, if a level,
    is one too)."""
    known = set(levels)
    nan_known = any(level != level for level in levels)
    return [v for v in values if v not in known and not (nan_known and v != v)]


# --- area identifiers as text ---------------------------------------------------------

# The column of a label frame that carries the caller's own area value.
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


# --- sample and population collection ------------------------------------------------

def _column_list(columns) -> str:
    return ", ".join(f"'{c}'" for c in columns)


def reject_missing_columns(
    lf: pl.LazyFrame,
    needed: Sequence[str],
    frame: str,
    title: str,
    lead: str = "",
    code: str | None = None,
    categoricals: Sequence[CategoricalTerm] = (),
) -> None:
    """Every column a fit reads must be in its frame. Compared with the frame's schema
    before any query of the fit's runs, so that the error names the missing columns,
    their nearest names and the frame's columns, where a failed query would add its
    plan.

    A dummy column of one of `categoricals` is there when its term's column is, from
    which it is built; missing, it is named as that column.
    """
    try:
        columns = lf.collect_schema().names()
    except ColumnNotFoundError as exc:
        # The caller's own query of the frame fails; its first line says why, the
        # rest is its plan.
        raise ModelError(
            title=title,
            code=code,
            detail=f"{lead}The query of {frame} fails: {str(exc).splitlines()[0]}. Check that query.",
        ) from None
    present = set(columns)
    dummies = {column: term for term in categoricals for column in term.columns}
    missing: dict[str, str] = {}
    for name in needed:
        term = dummies.get(name)
        if name in present or (term is not None and term.name in present):
            continue
        base = name if term is None else term.name
        notes = [] if term is None else [f"or its dummy columns {_column_list(term.columns)}"]
        notes += [f"did you mean {near!r}?" for near in difflib.get_close_matches(base, columns, n=1, cutoff=0.5)]
        missing.setdefault(base, repr(base) + (f" ({'; '.join(notes)})" if notes else ""))
    if not missing:
        return
    are = "Columns {} are" if len(missing) > 1 else "Column {} is"
    raise ModelError(
        title=title,
        code=code,
        detail=(
            f"{lead}{are.format(listing(list(missing.values())))} not in {frame}, whose columns are "
            f"{listing([repr(c) for c in columns]) or 'none'}. Check the column names given to the fit."
        ),
    )


def _matrix(df: pl.DataFrame, columns: Sequence[str], column_major: bool = False) -> np.ndarray:
    """The named columns as a float64 matrix, row by row or `column_major` (the order
    Polars gives a frame); nulls become NaN.

    A frame of zero columns reports zero rows, so an intercept-only model would lose
    its rows; its covariate block is (rows, 0) instead.
    """
    if not columns:
        return np.empty((df.height, 0))
    if column_major:
        return df.select(pl.col(c).cast(pl.Float64) for c in columns).to_numpy()
    # Column by column: a cast of one series runs no query, a select on the frame does.
    return np.column_stack([df[c].cast(pl.Float64).to_numpy() for c in columns])


class _DataTexts(NamedTuple):
    """How one fit words the errors of its data checks: the EBLUP's texts and the
    EBP's differ, the checks do not."""

    missing_sample: str  # title: a selected column is not in the sample
    empty_sample: tuple[str, str]  # title and detail: no sample rows
    missing_population: str  # detail before the missing columns of pop_data are named
    empty_population: str  # detail; {left} tells whether rows were dropped
    null_area: str  # detail: {n} rows of {frame} have a null in the area column {col}
    no_common_areas: str  # detail: {n} sample areas, column {col}, the first {sample} and {population}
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
    no_common_areas=(
        "None of the {n} sample areas is an area of pop_data (column '{col}'), so every estimate "
        "would be synthetic. Identifiers are matched as text without surrounding blanks, a trailing "
        "'.0' or leading zeros (7, 7.0 and '007' match); check that both frames identify areas the "
        "same way."
    ),
    sample="the sample",
    population="pop_data",
)

_EBP_TEXTS = _DataTexts(
    missing_sample="Missing Sample Columns",
    empty_sample=("Empty Dataset", "Sample data is empty after dropping nulls."),
    missing_population="Population data is missing columns required by the model formula. ",
    empty_population="Population data has no rows{left}; the EBP simulates every area's census from it.",
    null_area=(
        "{n} row(s) of the {frame} have no value in the area column '{col}', so they cannot "
        "be assigned to an area. Fill them in, or pass drop_nulls=True to drop them."
    ),
    no_common_areas=(
        "None of the {n} sample areas in column '{col}' appears in the population data (sample: "
        "{sample}; population: {population}). Check that both frames identify areas the same way."
    ),
    sample="sample",
    population="population data",
)


def reject_missing_sample_columns(data: pl.LazyFrame, columns: Sequence[str], texts: _DataTexts) -> None:
    """The unit-level fits' sample holds the area, the outcome and the covariates'
    columns; checked before a categorical term reads its levels."""
    reject_missing_columns(data, columns, "the sample", texts.missing_sample)


def reject_missing_population_columns(
    pop_data: pl.DataFrame | pl.LazyFrame,
    area_col: str,
    columns: Sequence[str],
    texts: _DataTexts,
    categoricals: Sequence[CategoricalTerm] = (),
) -> None:
    """pop_data holds the area column and the covariates' `columns`, a categorical
    term's dummies or the column they are built from."""
    reject_missing_columns(
        pop_data.lazy(), [area_col, *columns], "pop_data", "Missing Population Columns", texts.missing_population,
        categoricals=categoricals,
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


def _check_sample_values(df_sample: pl.DataFrame, area_col: str, y: str) -> None:
    """Outcome and covariates must be finite numbers, and the outcome must vary."""
    columns = {c: c for c in df_sample.columns if c != area_col}
    reject_non_numeric(df_sample.schema, columns)
    area_ids = df_sample[area_col].to_numpy()
    reject_missing_values(df_sample, columns, area_ids)
    reject_infinite(df_sample, columns, area_ids)
    reject_constant_outcome(df_sample[y].cast(pl.Float64).to_numpy(), y)


class Sample(NamedTuple):
    """The collected sample, rows sorted by standardised area id (frame order within an area)."""

    frame: pl.DataFrame  # area (standardised text), outcome, covariates
    area_col: str
    feature_names: list
    y: np.ndarray  # (n,) outcome in float64
    # (n,) the outcome as stored (integers, Float32, Decimal as objects), which a
    # threshold function of the EBP reads.
    stored_y: np.ndarray
    X: np.ndarray  # (n, k) covariates in float64, no intercept column
    areas: np.ndarray  # sorted distinct standardised area ids
    area_idx: np.ndarray  # (n,) position of each unit's area in `areas`
    # The covariates left out as repeats of the others, each with its relation to them,
    # which the population must keep (`_repeats`).
    repeats: tuple = ()


def collect_sample(
    data: pl.LazyFrame,
    area_col: str,
    y: str,
    feature_exprs: Sequence[pl.Expr],
    drop_nulls: bool,
    texts: _DataTexts,
    intercept: bool,
    column_major: bool = False,
) -> Sample:
    """Select area, outcome and covariates from the microdata, collect them once, check
    them and index the units by area.

    The area column comes back as standardised text and the rows sorted by it; the
    sort is stable, so each area keeps its units in frame order (the bootstrap
    layout, and with it the random numbers of a seed, depend on that order). The
    numerics read outcome and covariates cast to float64, so that a column of integers,
    Float32 or Decimal fits as the same values given as Float64; the outcome is kept as
    stored too. The covariates are laid out `column_major` (the EBP's) or row by row
    (the EBLUP's), the orders in which each road's programs sum. Its columns are
    checked before (`reject_missing_sample_columns`). Raises `ModelError` for an
    empty sample, a null area, colliding identifiers, bad values and a sample that
    cannot separate the variance components (for the model with or without an
    `intercept`).
    """
    reject_nested_area(data, area_col, "the sample")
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
    if df_sample.height == 0:
        raise ModelError(title=texts.empty_sample[0], detail=texts.empty_sample[1])
    _reject_null_areas(df_sample[area_col].null_count(), area_col, texts.sample, texts)
    reject_area_collisions(identifiers, area_col, _LABEL, "the sample")
    _check_sample_values(df_sample, area_col, y)

    feature_names = [c for c in df_sample.columns if c not in (area_col, y)]
    y_vec = _matrix(df_sample, [y])[:, 0]
    X = _matrix(df_sample, feature_names, column_major)
    area_vec = df_sample[area_col].to_numpy()
    # Areas are ordered and indexed by their standardised text, never by the
    # caller's values: "10" comes before "9".
    areas = np.unique(area_vec)
    area_idx = np.searchsorted(areas, area_vec)
    reject_unidentified_variances(area_idx, len(areas), areas)
    redundant = reject_area_determining_covariates(X, area_idx, len(areas), feature_names, intercept)
    repeats = _repeats.relations(X, feature_names, redundant, intercept, df_sample.schema)
    if redundant:
        _repeats.warn_left_out(repeats)
        left_out = [feature_names[j] for j in redundant]
        feature_names = [name for name in feature_names if name not in left_out]
        # In the memory order of the design given without them: the fit's programs sum
        # in that order, and np.delete of several columns turns a C-ordered matrix into
        # a Fortran-ordered one.
        order = "F" if X.flags.f_contiguous and not X.flags.c_contiguous else "C"
        X = np.delete(X, redundant, axis=1).copy(order=order)
    return Sample(df_sample, area_col, feature_names, y_vec, df_sample[y].to_numpy(), X, areas, area_idx, repeats)


def reject_no_common_areas(sample_areas: np.ndarray, pop_areas: np.ndarray, area_col: str, texts: _DataTexts) -> None:
    """Without a sample area in the population every estimate would be synthetic."""
    if np.intersect1d(sample_areas, pop_areas).size == 0:
        raise ModelError(
            title="No common areas",
            detail=texts.no_common_areas.format(
                n=len(sample_areas),
                col=area_col,
                sample=", ".join(map(repr, sample_areas[:3])),
                population=", ".join(map(repr, pop_areas[:3])),
            ),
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
    `pop_data`, dropped ones included. Its columns are checked before
    (`reject_missing_population_columns`). Raises `ModelError` for an empty
    population, a null area, colliding identifiers and a non-numeric column (named as
    in `shown` when the selection renamed it).
    """
    reject_nested_area(pop_data.lazy(), area_col, texts.population)
    lf_pop = _nan_area_as_null(pop_data.lazy().select(pl.col(area_col), *selection), area_col)
    if drop_nulls:
        lf_pop = lf_pop.drop_nulls()
    # Row-wise, so the result is as large as the selection whichever engine runs
    # it; the in-memory one starts faster.
    df_pop, identifiers = pl.collect_all(
        [lf_pop, _area_identifiers(pop_data.lazy(), area_col)], engine="in-memory"
    )
    _reject_empty_population(df_pop.height, drop_nulls, texts)
    _reject_null_areas(df_pop[area_col].null_count(), area_col, texts.population, texts)
    reject_area_collisions(identifiers, area_col, _LABEL, texts.population)
    labels = _labels_of(identifiers, area_col)
    shown = shown or {}
    reject_non_numeric(
        df_pop.schema, {c: shown.get(c, c) for c in df_pop.columns if c != area_col}, texts.population
    )
    return df_pop, labels
