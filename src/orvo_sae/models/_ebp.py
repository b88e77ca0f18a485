"""The EBP road (Molina-Rao): indicators, the transformed outcome and its fit, the
census as the Monte Carlo kernel reads it, the point estimates, the bootstrap MSE and
the result record."""

import logging
import math
from typing import NamedTuple, NoReturn

import jax
import numpy as np
import polars as pl

from orvo import ModelError

from orvo_sae.core.containers import RandomEffect, SAEResults
from orvo_sae.core.enumerations import Indicator
from orvo_sae.core.utils import in_area_order, size_buckets, sort_predictions
from orvo_sae.kernels.mse.bootstrap_unit import (
    INDICATOR_REGISTRY,
    SampleRows,
    mse_bootstrap_ebp_census,
    resolve_indicators,
)
from orvo_sae.kernels.optimization.lmm import VarianceComponents
from orvo_sae.kernels.prediction import unit_eblup_effects
from orvo_sae.kernels.simulations import ebp_monte_carlo
from orvo_sae.kernels.simulations.ebp_monte_carlo import ebp_estimates_program, indicator_keys, is_native_indicator
from orvo_sae.kernels.simulations.native import CensusRows
from orvo_sae.kernels.transformations.boxcox import (
    OUTCOME_FLOOR,
    Transformation,
    boxcox_parameter_bound,
    boxcox_transform,
)
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda
from orvo_sae.models import _inputs, _nested_error, _repeats, _results
from orvo_sae.models._inputs import Sample
from orvo_sae.models._nested_error import NestedErrorFit
from orvo_sae.models._program_store import compiled_call

# The fits' messages are written by the unit-level module.
log = logging.getLogger("orvo_sae.models.unit")

# An estimate this many times the largest observed outcome is taken as implausible.
_PLAUSIBLE_FACTOR = 10.0

# What an EBP estimates unless asked for other indicators.
DEFAULT_INDICATORS = (Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP)

# The simulation draws and back-transforms in float32: a Box-Cox parameter whose powers
# y^λ of the sample leave its range would overflow there, or in the fit's sums of squares.
_SIMULATION_LOG_MAX = math.log(float(np.finfo(np.float32).max))


def _ebp_indicators(items: list) -> tuple[list, list]:
    """Indicator functions and result names for the caller's items, in request order.

    An unknown name is logged and skipped; two different functions under one name
    are refused, since the later one's results would replace the earlier one's.
    """

    def skip_unknown(name):
        log.warning(f"Indicator '{name}' not found in registry. Skipping.")

    fns, names = resolve_indicators(items, skip_unknown)
    if not fns:
        raise ValueError("No valid indicators resolved. Please check 'indicators' argument.")
    return fns, names


class _EbpArguments(NamedTuple):
    """What `UnitLevel.ebp` takes from its arguments once they are checked."""

    columns: _inputs.ModelColumns  # of the sample
    transformation: str  # canonical: "boxcox", "log" or "none"
    shift: float  # transform_shift, 0.0 for None
    indicator_fns: tuple  # in request order
    names: list  # the indicators' result names
    line: float | None  # the poverty line; None for a function, until the sample is read
    # The caller's own indicators, which passed the argument check's small censuses or
    # failed there in a way that may be theirs alone: traced again on the census's
    # shapes once it is read.
    own: tuple


def _ebp_arguments(
    y, *, x, area, pop_data, transformation="boxcox", boxcox_param=None, boxcox_bounds=(-2.0, 2.0),
    transform_shift=0.0, indicators=DEFAULT_INDICATORS, threshold, n_mc=200, n_reps=100, drop_nulls=False,
    rstate=None, max_iter=100, tol=1e-4,
) -> _EbpArguments:
    """Check every argument of `UnitLevel.ebp` before any data is read, so that a typo
    fails fast. The warm-up runs the same checks before any path, passing what its
    paths pass: the defaults are those of `ebp`. `rstate` is only checked; the fit
    derives its key afterwards, so that a check draws from no generator. The caller's
    own indicators are traced last, as the fit will call them."""
    columns = _inputs.model_columns(y, x, area)
    _inputs.check_flag(drop_nulls, "drop_nulls", True)
    kind = _inputs.transformation_kind(transformation)
    _inputs.check_draws(n_mc)
    _inputs.check_whole_number(n_reps, "n_reps", 0, "number of bootstrap replicates", 100)
    _inputs.check_frame(pop_data, "pop_data", "the unit-level census")
    _inputs.check_fit_controls(tol, max_iter)
    shift = _inputs.check_transformation(boxcox_param, boxcox_bounds, transform_shift)
    items = list(indicators) if isinstance(indicators, (list, tuple)) else [indicators]
    indicator_fns, names = _ebp_indicators(items)
    # A number is checked now; a function's line once the sample it reads is there.
    line = _poverty_line(threshold, indicator_fns)
    _inputs.check_seed(rstate)
    own = _check_own_indicators(tuple(indicator_fns), bootstrap=n_reps > 0)
    return _EbpArguments(columns, kind, shift, tuple(indicator_fns), names, line, own)


def _ebp_sample(data: pl.LazyFrame, area_col: str, y: str, feature_exprs: list, drop_nulls: bool) -> Sample:
    """Select, check and collect the sample: one read of the caller's microdata."""
    return _inputs.collect_sample(
        data, area_col, y, feature_exprs, drop_nulls, _inputs._EBP_TEXTS, intercept=True, column_major=True
    )


def _shifted_outcome(y_vec: np.ndarray, y: str, kind: str, transform_shift) -> np.ndarray:
    """The sample outcome plus `transform_shift`, which the log and Box-Cox
    transformations take only when it is positive throughout."""
    y_shifted = y_vec + transform_shift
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
    return y_shifted


def _ebp_transform(
    sample: Sample, y: str, kind: str, boxcox_param, boxcox_bounds, transform_shift
) -> tuple[Transformation, np.ndarray]:
    """Shift and transform the outcome, settling the Box-Cox parameter; say once when
    the Box-Cox floor raises sample values."""
    _reject_outcome_beyond_float32(sample.y, y)
    y_shifted = _shifted_outcome(sample.y, y, kind, transform_shift)

    est_lambda = boxcox_param if boxcox_param is None else _inputs.as_float(boxcox_param)
    if kind == "boxcox":
        floor = _boxcox_floor(y_shifted, y, transform_shift)
        if floor is not None:
            estimate = ", the estimate of lambda" if boxcox_param is None else ""
            log.warning(
                f"{floor.fact}, which distorts the transformed outcome{estimate} and every indicator. {floor.fix}"
            )
        bound = boxcox_parameter_bound(y_shifted, _SIMULATION_LOG_MAX)
        if boxcox_param is not None:
            _check_boxcox_param(boxcox_param, bound, y)
        else:
            # The working design of the fit: the profile likelihood depends on the covariates'
            # coordinates by a constant only, and orthonormal columns keep the search well
            # conditioned and the same for every coordinates of the same columns.
            X_est_s = _nested_error.design(y_shifted, sample.X, sample.feature_names).X_mat_work
            est_lambda = _estimate_lambda(
                X_est_s, y_shifted, sample, _boxcox_search_interval(boxcox_bounds, bound, y), floor
            )
    if est_lambda is None:
        est_lambda = 0.0

    if kind == "boxcox":
        y_trans = np.asarray(compiled_call(boxcox_transform, y_shifted, np.float64(est_lambda)))
    elif kind == "log":
        y_trans = np.log(y_shifted)
    else:
        y_trans = y_shifted

    return Transformation(kind, float(est_lambda), transform_shift), y_trans


def _reject_outcome_beyond_float32(y_vec: np.ndarray, y: str) -> None:
    """The censuses are simulated on the outcome's scale in float32: where every sample
    outcome lies beyond its range, so would every simulated one, infinite or zero (where
    only some do, the draws that overflow are counted and reported as they come)."""
    magnitudes = np.abs(y_vec)
    limits = np.finfo(np.float32)
    smallest, largest = float(np.min(magnitudes, initial=np.inf)), float(np.max(magnitudes, initial=0.0))
    if smallest > float(limits.max) or 0.0 < largest < float(limits.smallest_normal):
        raise ModelError(
            title="Outcome beyond the simulation's range",
            detail=(
                f"The outcome '{y}' lies between {smallest:.3g} and {largest:.3g} in size in the sample, beyond "
                f"float32's range (about {limits.smallest_normal:.2g} to {limits.max:.2g}) in which the EBP "
                "simulates its censuses: every simulated outcome would be infinite or zero. Rescale it (for "
                "example to thousands or millions of its units) and scale the estimates back."
            ),
        )


class _BoxCoxFloor(NamedTuple):
    """What the Box-Cox floor did to the sample, in words: `fact` (a clause) and `fix`
    (a sentence)."""

    fact: str
    fix: str


def _boxcox_floor(y_shifted: np.ndarray, y: str, transform_shift) -> _BoxCoxFloor | None:
    """The sample values the Box-Cox transformation raises to its floor; None when it
    raises none."""
    low = np.sort(y_shifted[y_shifted < OUTCOME_FLOOR])
    n_low = len(low)
    if not n_low:
        return None
    # The power of ten that lifts the lower median of the raised values to order one:
    # at least half of them then reach order one, a stray value far below the rest
    # does not decide it, and the exponent is an integer, so the text never overflows.
    exponent = math.ceil(-math.log10(float(low[(n_low - 1) // 2])))
    scaled = "it" if transform_shift == 0 else "it and transform_shift"
    return _BoxCoxFloor(
        fact=(
            f"{n_low} of the {len(y_shifted)} sample value(s) of '{y}' lie below {OUTCOME_FLOOR:g} after "
            f"transform_shift={transform_shift}, and the Box-Cox transformation raises them to {OUTCOME_FLOOR:g}"
        ),
        fix=f"Rescale the outcome (say, multiply {scaled} by 1e+{exponent:02d}) so that its values lie above "
        f"{OUTCOME_FLOOR:g}.",
    )


def _estimate_lambda(X_est_s, y_shifted: np.ndarray, sample: Sample, interval, floor: _BoxCoxFloor | None) -> float:
    """The Box-Cox parameter by the profile-REML search over `interval`. On values raised
    to the floor no trial fit may converge, and the search would end on a parameter it
    never fitted: that is refused, naming the floor."""
    converged = []

    def run_program(program, *args, **static):
        success, profile = compiled_call(program, *args, **static)
        converged.append(bool(success))
        return success, profile

    est_lambda = estimate_boxcox_lambda(
        X_est_s, y_shifted, sample.area_idx, len(sample.areas), interval=interval, run_program=run_program
    )
    if floor is not None and not any(converged):
        raise ModelError(
            title="Outcome below the Box-Cox floor",
            detail=(
                f"{floor.fact}: the search for lambda in {tuple(interval)!r} found no value at which the REML fit "
                f"of the outcome so transformed converges. {floor.fix}"
            ),
        )
    return est_lambda


def _check_boxcox_param(boxcox_param, bound: float, y: str) -> None:
    """A given parameter must keep the transformed outcome within the simulation's range."""
    if abs(_inputs.as_float(boxcox_param)) > bound:
        shown = _inward(bound)
        raise ValueError(
            f"boxcox_param={boxcox_param!r} is not usable for the outcome '{y}': {_beyond(shown)}. Give a "
            f"value between -{shown} and {shown}, or None to estimate it."
        )


def _boxcox_search_interval(boxcox_bounds, bound: float, y: str):
    """The caller's search interval, cut to the parameters within `bound`: beyond it the
    transform overflows, which the search would take for a failed fit."""
    lower, upper = map(_inputs.as_float, boxcox_bounds)
    if -bound <= lower and upper <= bound:
        return lower, upper
    if lower >= bound or upper <= -bound:
        shown = _inward(bound)
        raise ValueError(
            f"boxcox_bounds={boxcox_bounds!r} holds no usable Box-Cox parameter for the outcome '{y}': "
            f"{_beyond(shown)}. Give bounds that overlap that range (e.g. boxcox_bounds=(-{shown}, {shown}))."
        )
    return max(lower, -bound), min(upper, bound)


def _beyond(shown: str) -> str:
    return (
        f"beyond -{shown} and {shown}, the Box-Cox powers (y + transform_shift)**lambda of its sample values "
        "leave the range of the simulation's 32-bit floats (about 3e-39 to 3.4e38)"
    )


def _inward(bound: float) -> str:
    """`bound` in three significant digits, rounded towards zero so that the text names
    a usable value."""
    step = 10.0 ** (math.floor(math.log10(bound)) - 2)
    return f"{math.floor(bound / step) * step:.3g}"


def _ebp_fit(
    scale: Transformation, y_trans: np.ndarray, sample: Sample, y: str, tol: float, max_iter: int
) -> NestedErrorFit:
    """The nested-error fit of the transformed outcome by REML, on its own scale. A fit
    that fails on values raised to the Box-Cox floor is refused naming the floor, the
    cause to fix, rather than the optimiser."""
    design = _nested_error.design(y_trans, sample.X, sample.feature_names)
    try:
        fit = _nested_error.fit(design, sample.area_idx, len(sample.areas), "REML", tol, max_iter)
    except ModelError as exc:
        floor = _boxcox_floor(sample.y + scale.shift, y, scale.shift) if scale.kind == "boxcox" else None
        if floor is None:
            raise
        raise ModelError(
            title="Outcome below the Box-Cox floor",
            detail=f"{floor.fact}: the REML fit of the outcome so transformed did not converge. {floor.fix}",
        ) from exc
    return fit._replace(scale=scale)


class _EbpPopulation(NamedTuple):
    """The census, units sorted by area (frame order within an area)."""

    labels: pl.DataFrame  # label frame of the whole population data
    areas: np.ndarray  # sorted distinct standardised area ids; the global area index
    counts: np.ndarray  # (areas,) int64 units per area
    # (units, p) covariates, area after area, in the fit's working coordinates and in
    # float32: the simulation's own precision, so the kernel reads the very values it
    # would round them to.
    X: np.ndarray
    offsets: np.ndarray  # (areas + 1,) start of each area's rows in `X`


def _ebp_census_features(pop_data, area_col: str, terms) -> list:
    """The census's covariate expressions; a categorical covariate is built from the
    census's own column, whose levels must all be known to the sample."""
    _inputs.reject_missing_population_columns(pop_data, area_col, terms.names, _inputs._EBP_TEXTS, terms.categoricals)
    exprs, from_census = _inputs.population_features(
        terms.names, terms.categoricals, pop_data.lazy().collect_schema()
    )
    query = _inputs.unseen_levels(pop_data.lazy(), from_census)
    found = query.collect(engine="in-memory") if query is not None else None
    _inputs.reject_unseen_levels(found, from_census, _inputs._EBP_TEXTS.population)
    return exprs


# Census units taken to the working coordinates at once: a few MiB of float64 for dozens
# of covariates.
_CENSUS_BLOCK_ROWS = 65536


def _ebp_population(
    pop_data: pl.DataFrame | pl.LazyFrame, area_col: str, feature_exprs: list, feature_names: list, drop_nulls: bool,
    repeats: tuple = (),
    coords: _nested_error.Coordinates | None = None,
) -> _EbpPopulation:
    """Collect the census with its label frame in one pass and check it, the covariates
    left out as `repeats` for their relations too; its covariates in the working
    coordinates `coords` of the fit (as stored without)."""
    df_pop, labels = _inputs._collect_population(pop_data, area_col, feature_exprs, drop_nulls, _inputs._EBP_TEXTS)
    # Every covariate given is checked, those the fit left out too.
    _check_population_values(df_pop, [c for c in df_pop.columns if c != area_col])
    areas, rows = _inputs._area_codes(df_pop[area_col])
    _repeats.reject_broken_in_units(repeats, df_pop, rows, areas, _inputs._label_map(labels, area_col))
    counts = np.bincount(rows, minlength=len(areas)).astype(np.int64)
    # Stable, so that units keep their frame order within an area; 16-bit codes sort
    # by radix in one linear pass.
    order = np.argsort(rows.astype(np.uint16) if len(areas) <= 65536 else rows, kind="stable")
    X = np.empty((len(rows), len(feature_names)), np.float32)
    if coords is None:
        # Column by column into the one matrix the kernel reads: no sorted copy of the frame.
        for j, column in enumerate(feature_names):
            X[:, j] = df_pop[column].to_numpy()[order]
    else:
        # Taken to the working coordinates in float64 before the cast, block by block of
        # units: rounded first, x'beta would cancel the float32 rounding of its terms.
        columns = [_column_values(df_pop[column]) for column in feature_names]
        block = np.empty((min(_CENSUS_BLOCK_ROWS, len(rows)), len(feature_names)))
        for start in range(0, len(rows), _CENSUS_BLOCK_ROWS):
            units = order[start : start + _CENSUS_BLOCK_ROWS]
            for j, column in enumerate(columns):
                block[: len(units), j] = column[units] if isinstance(column, np.ndarray) else column.gather(units)
            X[start : start + len(units)] = coords.covariates(block[: len(units)], rows=len(rows))
    return _EbpPopulation(
        labels=labels, areas=areas, counts=counts, X=X, offsets=np.concatenate([[0], np.cumsum(counts)])
    )


def _column_values(column: pl.Series) -> np.ndarray | pl.Series:
    """A census column as a NumPy view of its values where it has one, else as it is:
    a copy of every column at once would double the census in memory."""
    try:
        return column.to_numpy(allow_copy=False)
    except RuntimeError:
        return column


def _check_population_values(df_pop: pl.DataFrame, feature_names: list) -> None:
    """Refuse covariates that are null, NaN or infinite: the simulation would turn them
    into outcomes that are not numbers or infinite, and report the distorted indicators."""
    if not feature_names:
        return
    counts = df_pop.select(
        [pl.col(c).null_count().alias(f"{c}\0null") for c in feature_names]
        + [
            _inputs.non_finite(pl.col(c)).sum().alias(f"{c}\0non-finite")
            for c in feature_names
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
                "the simulated outcomes of their areas NaN or infinite and distort every indicator "
                "there. Fill or drop those rows "
                "(drop_nulls=True drops rows with nulls)."
            ),
        )


def _census_groups(pop: _EbpPopulation, indicator_fns: tuple, n_buckets: int) -> tuple[CensusRows, ...]:
    """The census as the kernel reads it: its unit rows, each area one run of them,
    on the device once for the point estimates and the bootstrap. A caller's own
    indicator sees censuses laid out one area per row, so then the areas go in
    size groups that share the rows, each as wide as its own largest area."""
    start = pop.offsets[:-1]
    if all(is_native_indicator(fn) for fn in indicator_fns):
        groups = [np.arange(len(pop.areas))]
    else:
        groups = size_buckets(pop.counts, n_buckets)
    # NumPy arrays: the compiled programs take them as they are, where JAX arrays
    # built here would each compile a conversion of their own.
    no_weights = np.zeros(0, np.float32)
    return tuple(
        CensusRows(pop.X, no_weights, start[idx], pop.counts[idx], idx.astype(np.int32),
                   int(pop.counts[idx].max(initial=0)))
        for idx in groups
    )


_OWN_INDICATOR_CONTRACT = (
    "An indicator function is called as fn(y, mask, N_i, threshold) on float32 JAX arrays: y and mask "
    "of shape (areas, width), N_i of shape (areas,) and a scalar threshold. It must be written with "
    "jax.numpy, not NumPy, and return one value per area, shape (areas,) "
    "(e.g. jnp.sum(y * mask, axis=1) / N_i)."
)

# The shapes on which a caller's own indicator is traced before any data is read: areas
# and units unequal in number, so that a sum over the wrong axis shows.
_TRACE_AREAS, _TRACE_WIDTH, _TRACE_DRAWS, _TRACE_REPLICATES = 2, 3, 2, 2


def _over_draws(fn):
    # As the simulation calls it (`_own_indicator_means`): one census per draw of a
    # batch, the mask, sizes and line shared.
    return jax.vmap(fn, in_axes=(0, None, None, None))


def _over_replicates(line_axis):
    # As the bootstrap calls it: the draws of each replicate, whose line travels with
    # the replicate's parameters (its estimates; axis 0) or is the fit's (its truth).
    return lambda fn: jax.vmap(_over_draws(fn), in_axes=(0, None, None, line_axis))


def _own_indicator_calls(n_areas: int, width: int, bootstrap: bool) -> list:
    """(how, wrapper, y, threshold) of each way a fit calls a caller's own indicator on
    censuses y of shape (n_areas, width): alone first, so that what has nothing to do
    with batching is named as such."""
    f32 = np.float32
    shape = (n_areas, width)
    line = jax.ShapeDtypeStruct((), f32)
    calls = [
        ("", lambda fn: fn, jax.ShapeDtypeStruct(shape, f32), line),
        (
            f" under jax.vmap over {_TRACE_DRAWS} draws, as the simulation calls it",
            _over_draws,
            jax.ShapeDtypeStruct((_TRACE_DRAWS, *shape), f32),
            line,
        ),
    ]
    if bootstrap:
        how = (
            f" under jax.vmap over {_TRACE_REPLICATES} bootstrap replicates of {_TRACE_DRAWS} draws, "
            "as the bootstrap calls it"
        )
        y = jax.ShapeDtypeStruct((_TRACE_REPLICATES, _TRACE_DRAWS, *shape), f32)
        calls += [
            (how, _over_replicates(0), y, jax.ShapeDtypeStruct((_TRACE_REPLICATES,), f32)),
            (how, _over_replicates(None), y, line),
        ]
    return calls


class _TraceFailure(NamedTuple):
    """The first way a caller's own indicator failed its trace: the exception it
    raised, or else the result it gave alone, which is not one value per area."""

    how: str
    exc: Exception | None
    out: object = None


def _trace_own_indicator(fn, n_areas: int, width: int, bootstrap: bool) -> _TraceFailure | None:
    """Trace `fn` every way the fit calls it on censuses y of shape (n_areas, width)."""
    mask = jax.ShapeDtypeStruct((n_areas, width), np.float32)
    N_i = jax.ShapeDtypeStruct((n_areas,), np.float32)
    for how, wrap, y, line in _own_indicator_calls(n_areas, width, bootstrap):
        try:
            out = jax.eval_shape(wrap(fn), y, mask, N_i, line)
        except Exception as exc:
            return _TraceFailure(how, exc)
        # Batched, a result keeps the shape it has alone.
        if not how and getattr(out, "shape", None) != (n_areas,):
            return _TraceFailure(how, None, out)
    return None


def _fails_on_any_census(failure: _TraceFailure) -> bool:
    """Whether a failure owes nothing to the shapes it was traced on: a traced array
    turned into NumPy or Python, no rule to batch an operation (JAX raises
    NotImplementedError under vmap), or a result whose shape does not follow the areas'."""
    if failure.exc is None:
        return True
    if isinstance(failure.exc, jax.errors.JAXTypeError):
        return True
    return bool(failure.how) and isinstance(failure.exc, NotImplementedError)


def _refuse_own_indicator(fn, failure: _TraceFailure, n_areas: int, on: str) -> NoReturn:
    """Refuse `fn` for its `failure` on the censuses that `on` names."""
    name = getattr(fn, "__name__", repr(fn))
    how, exc = failure.how, failure.exc
    if exc is None:
        got = getattr(failure.out, "shape", None)
        given = f"shape {tuple(got)}" if got is not None else f"a {type(failure.out).__name__}"
        raise ValueError(
            f"indicators: function {name!r} returned {given} {on}, not one value per area: "
            f"expected shape ({n_areas},). {_OWN_INDICATOR_CONTRACT}"
        )
    if isinstance(exc, jax.errors.JAXTypeError):
        raise TypeError(
            f"indicators: function {name!r} cannot be traced by JAX {on}{how}: it turns a traced array "
            f"into a NumPy array or a Python value ({type(exc).__name__}). {_OWN_INDICATOR_CONTRACT}"
        ) from exc
    said = (str(exc).splitlines() or [""])[0]
    raise ValueError(
        f"indicators: function {name!r} failed {on}{how}{',' if how else ''} with {type(exc).__name__}"
        f"{f' ({said})' if said else ''}. {_OWN_INDICATOR_CONTRACT}"
    ) from exc


def _check_own_indicators(indicator_fns: tuple, bootstrap: bool) -> tuple:
    """Trace each of the caller's own indicators as the fit will call it, under the
    point estimates' jax.vmap over draws and, with a `bootstrap`, the bootstrap's
    further jax.vmap over replicates, on small censuses: before any data is read, so
    that a function that JAX cannot trace or batch, or that does not give one value
    per area, is refused at no cost rather than after the fit. Any other failure may
    be the small shapes' own (a function that needs more units per area than they
    have).

    Returns the caller's own functions, each once: a function may do on the census's
    shapes what it did not do on these (need more units than an area has, split
    its width, take another branch of Python for a wider census), so every one is
    traced again on them by `_check_own_indicators_on_census`."""
    n_areas, width = _TRACE_AREAS, _TRACE_WIDTH
    on = f"on censuses y of shape ({n_areas}, {width}) (the check's own, before the caller's census is read)"
    own = tuple(dict.fromkeys(fn for fn in indicator_fns if not is_native_indicator(fn)))
    for fn in own:
        failure = _trace_own_indicator(fn, n_areas, width, bootstrap)
        if failure is not None and _fails_on_any_census(failure):
            _refuse_own_indicator(fn, failure, n_areas, on)
    return own


def _check_own_indicators_on_census(groups: tuple, indicator_fns: tuple, bootstrap: bool) -> None:
    """Trace the caller's own indicators (`indicator_fns`, from `_check_own_indicators`)
    on the shape of each census group, every way the fit calls them: the point
    estimates and the bootstrap's replicates (their estimates and their truth) lay
    out the same groups, so these are all the shapes a function meets. Done before
    either runs, so that a function failing there is refused naming the census rather
    than raising from inside the simulation, or, giving one number, being handed to
    every area. Shapes only: no data is read, and a shape shared by groups is traced
    once."""
    if not indicator_fns:
        return
    for n_areas, width in dict.fromkeys((int(g.start.shape[0]), g.width) for g in groups):
        census = f"the caller's census: {n_areas} area(s) of up to {width} units"
        on = f"on censuses y of shape ({n_areas}, {width}) ({census})"
        for fn in indicator_fns:
            failure = _trace_own_indicator(fn, n_areas, width, bootstrap)
            if failure is not None:
                _refuse_own_indicator(fn, failure, n_areas, on)


def _ebp_area_effects(y_trans: np.ndarray, sample: Sample, fit: NestedErrorFit, pop_areas: np.ndarray):
    """Predicted area effect and shrinkage factor per population area (0.0 without sample)."""
    resid = y_trans - fit.coords.design(sample.X) @ fit.theta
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


# The indicators that measure a shortfall below the poverty line.
_BELOW_THE_LINE = tuple(
    INDICATOR_REGISTRY[member]
    for member in (Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP, Indicator.POVERTY_SEVERITY)
)

_LINE_FIX = (
    "Pass the line in the outcome's units, or a function of the sample outcome that returns it "
    "(e.g. threshold=lambda y: 0.6 * np.median(y))."
)


def _poverty_line(threshold, indicator_fns, y_vec: np.ndarray | None = None) -> float | None:
    """The poverty line, checked where it is first known: a number before any data is
    read, a function of the sample outcome (as read) once `y_vec` is given; None for a
    function until then."""
    if callable(threshold):
        if y_vec is None:
            return None
        value = threshold(y_vec)
        given = f"threshold returned {value!r}, which"
    else:
        value = threshold
        given = f"threshold={value!r}"
    if not _inputs.is_real_number(value):
        # A text is refused as float() refuses an unreadable one.
        error = ValueError if isinstance(value, str) else TypeError
        raise error(f"{given} is not a poverty line. {_LINE_FIX}")
    z_val = _inputs.as_float(value)
    if not np.isfinite(z_val):
        # A NaN line makes every comparison false: no one would be counted poor.
        raise ValueError(f"threshold must give a finite poverty line, got {z_val}. {_LINE_FIX}")
    if z_val <= 0 and any(fn in _BELOW_THE_LINE for fn in indicator_fns):
        # The gap and severity divide the shortfall by the line: with positive outcomes
        # a negative line counts no one poor yet gives gaps above 1.
        raise ValueError(
            f"threshold must give a positive poverty line for the poverty headcount, gap and "
            f"severity, got {z_val}. {_LINE_FIX}"
        )
    return z_val


def _ebp_point_estimates(
    fit_key, n_mc: int, fit: NestedErrorFit, groups: tuple, area_effects: tuple, z_val: float, indicator_fns: tuple
) -> tuple:
    """Monte Carlo EBP of every indicator in global area order, the number of infinite
    simulated outcomes of each area over all draws, and the key of the bootstrap: one
    program that splits the fit's key and simulates every census group. Every group
    gets the same key and its areas' global indices, so an area's draws do not depend
    on the grouping."""
    u_pop, gamma_pop = area_effects
    estimates, infinite, mse_key = compiled_call(
        ebp_estimates_program,
        fit_key,
        groups,
        # Intercept first; the census rows hold the covariates alone, both in the working
        # coordinates.
        fit.theta,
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
        sim_bytes_budget=ebp_monte_carlo.simulation_budget(),
    )
    estimates, infinite = jax.device_get((estimates, infinite))
    # Units counted in floating point: whole numbers.
    infinite = np.rint(np.asarray(infinite)).astype(np.int64)
    return tuple(np.asarray(est) for est in estimates), infinite, mse_key


def _listed(labels: dict, areas: np.ndarray) -> str:
    """The standardised identifiers `areas` under the caller's labels, in the results'
    order, as a warning lists them."""
    return _inputs.listing(in_area_order([labels[a] for a in areas], among=labels.values()))


def _ebp_check_draws(
    infinite: np.ndarray, boot_infinite: np.ndarray, mses: dict, scale: Transformation, sample: Sample,
    pop: _EbpPopulation,
) -> None:
    """Log in one warning the simulated outcomes that came out infinite, which stay
    infinite, above every other outcome: `infinite` those of the point estimates,
    `boot_infinite` those of the bootstrap's replicates (each per population area, over
    all draws), naming the areas whose MSE (`mses`) is not finite for that reason."""
    if not np.any(infinite) and not np.any(boot_infinite):
        return
    labels = _inputs._label_map(pop.labels, sample.area_col)
    areas = _listed(labels, pop.areas[infinite > 0])
    n_areas = int(np.count_nonzero(infinite))
    fix = "Rescale the outcome (say, to thousands) or check the model."
    if scale.kind == "boxcox" and scale.lmbda < 0:
        what = (
            f"lay beyond the domain of the inverse Box-Cox transformation with lambda={scale.lmbda:.3g} "
            "(lambda*y* + 1 <= 0: above every finite outcome) or overflowed float32"
        )
        fix = "Use transformation='log', or boxcox_bounds or boxcox_param that keep lambda >= 0."
    elif scale.kind == "boxcox" and scale.lmbda > 1:
        # Above 1 the power outgrows the outcome and overflows first, for outcomes
        # well within float32's range.
        what = (
            f"overflowed float32 under the 'boxcox' transformation with lambda={scale.lmbda:.3g}: their power "
            "(y + transform_shift)**lambda passed about 3.4e38, as it does for y + transform_shift above about "
            f"{math.exp(_SIMULATION_LOG_MAX / scale.lmbda):.3g}"
        )
    else:
        what = f"overflowed float32 (above about 3.4e38) under the {scale.kind!r} back-transformation"
    n_boot = int(np.sum(boot_infinite))
    if np.any(infinite):
        text = (
            f"{int(np.sum(infinite))} simulated outcome(s) in {n_areas} area(s) ({areas}) {what}. They count as "
            "+inf, above every other outcome: not poor in the headcount, gap and severity, the largest value for "
            "the median, and the mean, Gini and quintile share ratio of those areas are not finite."
        )
        if n_boot:
            text += f" The bootstrap's replicates met {n_boot} more in their censuses and estimates"
    else:
        text = (
            f"{n_boot} simulated outcome(s) in the bootstrap's replicates (their censuses and estimates) {what}; "
            "the point estimates met none. They count as +inf, above every other outcome, and make a replicate's "
            "mean, Gini and quintile share ratio not finite"
        )
    if n_boot:
        # An MSE that is NaN or inf where the replicates met no infinite outcome has another cause.
        not_finite = {name: ~np.isfinite(mse) & (boot_infinite > 0) for name, mse in mses.items()}
        hit = np.logical_or.reduce(list(not_finite.values()))
        if np.any(hit):
            indicators = ", ".join(f"'{name}'" for name, bad in not_finite.items() if np.any(bad))
            hit_areas = _listed(labels, pop.areas[hit])
            text += (
                f": the MSE of {indicators} is not finite in {int(np.count_nonzero(hit))} area(s) ({hit_areas}) "
                "for that reason."
            )
        else:
            text += "."
    log.warning(f"{text} {fix}")


def _ebp_check_overflow(
    estimates: dict, infinite: np.ndarray, names: list, indicator_fns: list, sample: Sample, pop: _EbpPopulation
) -> None:
    """Log in one warning the point estimates that are not finite in areas whose
    simulated outcomes all were (`infinite`, per population area, is 0): a built-in
    indicator then overflowed float32 as it was computed (a sum of large outcomes, the
    median's average of two), a caller's own function returned them. Those of areas
    with infinite outcomes are explained by `_ebp_check_draws`; the numbers stay as
    they are."""
    bad = {name: ~np.isfinite(est) & (infinite == 0) for name, est in estimates.items()}
    if not any(np.any(rows) for rows in bad.values()):
        return
    native = {name: is_native_indicator(fn) for name, fn in zip(names, indicator_fns)}
    labels = _inputs._label_map(pop.labels, sample.area_col)

    def hit(built_in: bool) -> list[tuple[str, str]]:
        """The built-in or own indicators not finite from finite draws, quoted, with their
        areas: those not finite in the same areas together, so that each is named with
        its own areas and no other's."""
        told = {}
        for name, rows in bad.items():
            if native[name] == built_in and np.any(rows):
                told.setdefault(rows.tobytes(), (rows, []))[1].append(f"'{name}'")
        return [
            (", ".join(quoted), f"{int(np.count_nonzero(rows))} area(s) ({_listed(labels, pop.areas[rows])})")
            for rows, quoted in told.values()
        ]

    sentences = []
    if built := hit(True):
        listed = " and of ".join(f"{quoted} in {areas}" for quoted, areas in built)
        sentences.append(
            f"The estimate(s) of {listed} are not finite: they overflowed float32 (above about 3.4e38) while they "
            "were computed from finite simulated outcomes. Rescale the outcome (say, to thousands)."
        )
    if own := hit(False):
        (quoted, areas), *more = own
        also = "".join(f" and {q} in {a}" for q, a in more)
        sentences.append(
            f"The indicator function(s) {quoted} returned values that are not finite in {areas}{also} from finite "
            "simulated outcomes. Check the function, or rescale the outcome if it overflowed float32."
        )
    # Every estimate left is of one kind or the other: there is always a sentence.
    log.warning(" ".join(sentences))


# The built-in indicators on the outcome's scale; the others are proportions and ratios.
_ON_THE_OUTCOME_SCALE = tuple(INDICATOR_REGISTRY[member] for member in (Indicator.MEAN, Indicator.MEDIAN))


def _ebp_check_estimates(results_map: dict, names: list, indicator_fns: list, y_vec: np.ndarray, kind: str) -> None:
    """Log indicators on the outcome's scale (the mean, the median and a caller's own:
    `names` and `indicator_fns` say which is which) whose finite estimates dwarf the
    observed outcome (those not finite are explained by `_ebp_check_draws` and
    `_ebp_check_overflow`); the numbers stay as they are. A proportion or ratio has no
    such scale: an outcome in millions would make any headcount look implausible."""
    on_scale = {
        name for name, fn in zip(names, indicator_fns) if fn in _ON_THE_OUTCOME_SCALE or not is_native_indicator(fn)
    }
    y_scale = float(np.max(np.abs(y_vec))) if len(y_vec) else 0.0
    for name, est in results_map.items():
        if name not in on_scale:
            continue
        est = est[np.isfinite(est)]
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


def _ebp_sample_rows(
    sample: Sample, pop_areas: np.ndarray, coords: _nested_error.Coordinates | None = None
) -> SampleRows:
    """The sample's units as the bootstrap reads them: rows [1, covariates] area after
    area (sorted identifiers, frame order within an area), each numbered by its place
    in its area, in the working coordinates `coords` when given; a sample area missing
    from the population has no rows."""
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
    X = np.asarray(sample.X[units], dtype=np.float64)
    return SampleRows(
        _nested_error.with_intercept(X if coords is None else coords.covariates(X)), unit_area, place[kept], pos[found]
    )


def _ebp_bootstrap_mse(
    mse_key, n_reps: int, n_mc: int, fit: NestedErrorFit, sample: Sample, pop: _EbpPopulation, groups: tuple,
    z_val: float, indicator_fns: list, names: list,
) -> dict:
    """Parametric-bootstrap MSE per indicator and population area; NaN (not computed)
    without replicates.

    `indicator_fns` and `names` are the fit's resolved indicators: the bootstrap gets
    the built-in ones by their canonical names and the caller's functions as they are,
    so it names them as the fit does and has no unknown name left to warn about.
    Returns the MSEs and the number of infinite outcomes the replicates met per area.
    """
    n_pop = len(pop.areas)
    if n_reps == 0:
        # Not computed: NaN, so that no row reads as a perfectly precise estimate.
        return {name: np.full(n_pop, np.nan) for name in names}, np.zeros(n_pop, np.int64)
    log.info(f"Running bootstrap with {n_reps} reps...")
    # Refitted, simulated and scored in the working coordinates of the fit and the census.
    smp = _ebp_sample_rows(sample, pop.areas, fit.coords)
    n_missing = len(sample.areas) - len(smp.area_idx_in_pop)
    if n_missing:
        log.warning(
            f"Bootstrap: {n_missing} sample areas were not found in the population data. "
            "They will be excluded from the MSE refitting step."
        )
    # The kernel draws each replicate's census from the census rows themselves.
    boot, infinite = mse_bootstrap_ebp_census(
        mse_key,
        n_reps,
        n_mc,
        smp,
        groups,
        fit.theta,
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
    # The bootstrap names its results as the fit does: every name has its MSEs.
    return {name: np.asarray(boot[name]) for name in names}, infinite


def _ebp_result(
    y: str,
    fit: NestedErrorFit,
    sample: Sample,
    pop: _EbpPopulation,
    estimates: dict,
    mses: dict,
    names: list,
) -> SAEResults:
    """The result record: predictions on the outcome's scale, the model of the transformed
    outcome; one row per area for every requested indicator, repeats included."""
    labels = _inputs._label_map(pop.labels, sample.area_col)
    predictions = _results.prediction_rows(
        [labels[a] for a in pop.areas], estimates, mses, names, cv=_results.positive_cv
    )
    stats = _nested_error.fit_statistics(fit, "REML", len(sample.y), len(pop.areas))
    return SAEResults(
        level="Unit Level",
        y=y,
        model_type=f"EBP ({fit.scale.kind})",
        stats=stats,
        fixed_effects=_results.fixed_effect_rows(["Intercept", *sample.feature_names], fit.beta_hat, fit.beta_se),
        random_effects=RandomEffect("Area", "Normal", float(fit.sigma_u), 0.0),
        prediction=sort_predictions(predictions),
        _area_dtype=pop.labels.schema[_inputs._LABEL],
    )
