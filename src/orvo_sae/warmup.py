"""Pre-compile the estimator kernels so no real fit ever pays a cold start.

JAX compiles each kernel on first use and keeps the result in the persistent
compilation cache under the user's home, keyed by the shapes of the inputs. The
warm-up moves that first compilation into a step the caller runs when it chooses:
it runs every estimator path once, drops the results and returns the seconds each
path took.

- With no arguments it fits a small built-in synthetic survey and census. That
  loads JAX, shows every path works on this machine and caches the kernels for the
  built-in shapes only; a fit on data of other shapes still compiles.
- With the caller's sample, population frame and column names it warms the exact
  shapes of that data, so every later fit of the same data starts warm. Pass the
  same ``n_mc`` and ``transformations`` as the real fits: ``n_mc`` is compiled
  into the simulation kernels, so another value warms other kernels.

The bootstrap paths run ``_WARM_REPS`` replicates, the most one bootstrap batch
holds: the batch kernel is the unit of compilation, and a later run whose batches
come out at the same size reuses it whatever its number of batches.
"""

from __future__ import annotations

import logging
import time
from collections import abc
from typing import TYPE_CHECKING, Callable, Iterable, Sequence

if TYPE_CHECKING:
    # For the annotations only: importing the module stays cheap.
    import numpy as np
    import polars as pl
    from orvo import RandomState

log = logging.getLogger(__name__)

_WARM_REPS = 100


def _synthetic_pair():
    """A tiny survey/census pair: 30 areas, 6 sampled and 40 census units each."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(0)
    n_areas, n_smp, n_pop = 30, 6, 40

    def frame(units_per_area):
        area = np.repeat(np.arange(n_areas), units_per_area)
        u = np.repeat(rng.normal(0.0, 0.3, n_areas), units_per_area)
        x1 = rng.uniform(1.0, 6.0, area.size)
        x2 = rng.uniform(0.0, 4.0, area.size)
        y = np.exp(1.0 + 0.4 * x1 + 0.2 * x2 + u + rng.normal(0.0, 0.5, area.size))
        return pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})

    # The census continues the sample's generator, so it draws its own area effects.
    sample = frame(n_smp)
    return sample, frame(n_pop).drop("y")


def _default_line(outcome: pl.Series) -> float:
    """The warm-up's poverty line (see `warmup`): finite and positive for any outcome
    the fits take."""
    import polars as pl

    median = float(outcome.median())
    if median > 0:
        return 0.6 * median
    return 0.6 * float(outcome.cast(pl.Float64).abs().max())


def _transformation_list(transformations) -> tuple:
    """The transformations of the EBP paths, in order: one text is one transformation,
    and any ordered collection of them (a list, a tuple, a NumPy array) holds several.
    A set or mapping has no order for the paths to run in."""
    if isinstance(transformations, str):
        return (transformations,)
    if not isinstance(transformations, abc.Iterable) or isinstance(transformations, (abc.Set, abc.Mapping)):
        raise TypeError(
            f"transformations={transformations!r} is not a sequence of transformations: transformations takes "
            "a list or tuple of them, or one (e.g. transformations=('boxcox', 'log'), or () for no EBP path)."
        )
    return tuple(transformations)


def warmup(
    data: pl.DataFrame | pl.LazyFrame | None = None,
    *,
    y: str | None = None,
    x: str | Iterable[str] | None = None,
    area: str | None = None,
    pop_data: pl.DataFrame | pl.LazyFrame | None = None,
    transformations: Sequence[str] = ("boxcox",),
    threshold: float | Callable[[np.ndarray], float] | None = None,
    n_mc: int = 200,
    rstate: int | RandomState | None = 0,
    verbose: bool = True,
) -> dict[str, float]:
    """Run every estimator path once, populating the persistent compile cache.

    Fits ``AreaLevel.fh``, ``UnitLevel.eblup`` with analytical and with bootstrap
    MSE, and ``UnitLevel.ebp`` once per entry of ``transformations`` (a list or
    tuple; one text is one transformation), on the built-in synthetic data (no
    arguments) or on ``data`` (the sample) with ``pop_data``, ``y``, ``x`` and
    ``area``. The "fh" path fits the per-area means of the sample with their
    sampling variances.

    ``threshold`` defaults to 60 % of the sample median of ``y`` when that median
    is positive, and otherwise to 60 % of the largest absolute value of ``y``
    (positive, since the fits refuse an outcome that does not vary): a line that
    every path accepts whatever the sign of the outcome.

    What a path would refuse is refused before the first path runs: the arguments,
    by the fits' own checks of what each path passes (a given ``threshold`` or its
    value on the sample outcome, ``rstate``, ``n_mc``, the transformations and the
    column arguments), a column missing from the sample or ``pop_data``, a sample
    the fits cannot take, and an outcome that a requested log or Box-Cox
    transformation cannot take.

    Returns the seconds per path warmed, in the order the paths ran: "fh",
    "eblup", "eblup/bootstrap", then "ebp/<transformation>" for each
    transformation as given.
    """
    import polars as pl

    from orvo_sae.core.utils import resolve_model_terms
    from orvo_sae.models import AreaLevel, UnitLevel, _ebp, _eblup, _inputs, area as _area

    if data is None:
        if any(v is not None for v in (pop_data, y, x, area)):
            raise ValueError("pass `data` (the sample) when passing pop_data/y/x/area")
        data, pop_data = _synthetic_pair()
        y, x, area = "y", ("x1", "x2"), "area"
    elif any(v is None for v in (pop_data, y, x, area)):
        raise ValueError("warmup with data requires y=, x=, area= and pop_data=")
    _inputs.check_frame(data, "data", "the survey sample")
    _inputs.check_frame(pop_data, "pop_data", "the unit-level census")
    y = _inputs.column_name(y, "y", "'income'")
    area = _inputs.column_name(area, "area", "'district'")
    # The covariates name columns only: the "fh" path averages them per area.
    x = [x] if isinstance(x, str) or not isinstance(x, Iterable) else list(x)
    x = _inputs.covariate_terms(x, terms=())
    transformations = _transformation_list(transformations)
    _inputs.check_flag(verbose, "verbose", False)

    # What the paths would refuse, refused before the first of them runs by the fits'
    # own checks of what each path passes. The EBP's are checked, and its sample read,
    # even where no EBP path runs, under "none", which asks nothing of the outcome; a
    # line left to the warm-up is a function of the sample until the sample is read.
    fh_path = dict(y="_direct", x=x, variance="_var", area=area, rstate=rstate)
    unit = dict(y=y, x=x, area=area, pop_data=pop_data)
    eblup_paths = [dict(unit, mse="analytical"), dict(unit, mse="bootstrap", n_reps=_WARM_REPS, rstate=rstate)]
    ebp_paths = [
        dict(unit, transformation=tr, threshold=threshold, n_mc=n_mc, n_reps=_WARM_REPS, rstate=rstate)
        for tr in transformations
    ]
    _area._fh_arguments(**fh_path)
    for path in eblup_paths:
        _eblup._eblup_arguments(**path)
    line = _default_line if threshold is None else threshold
    ebp_checks = [
        _ebp._ebp_arguments(**dict(path, threshold=line))
        for path in ebp_paths or [dict(unit, transformation="none", n_mc=n_mc, rstate=rstate)]
    ]
    sample_lf = data.lazy()
    terms = resolve_model_terms(x, sample_lf)
    # The area or the outcome among the covariates would break the per-area means
    # of the "fh" path before any fit could name the column.
    _inputs.reject_repeated_columns(area, y, terms)
    _inputs.reject_missing_sample_columns(sample_lf, ebp_checks[0].columns.read, _inputs._EBP_TEXTS)
    _inputs.reject_missing_population_columns(pop_data, area, x, _inputs._EBP_TEXTS)

    smp = data.collect() if isinstance(data, pl.LazyFrame) else data
    # The sample as the EBP reads it, with the EBP's checks.
    sample = _ebp._ebp_sample(smp.lazy(), area, y, terms.exprs, drop_nulls=False)
    for checked in ebp_checks:
        _ebp._shifted_outcome(sample.y, y, checked.transformation, checked.shift)
    if threshold is None:
        line = _default_line(smp[y])
        for path in ebp_paths:
            path["threshold"] = line
    elif callable(threshold):
        # Called on the outcome the EBP hands it.
        _ebp._poverty_line(threshold, ebp_checks[0].indicator_fns, sample.y)

    timings: dict[str, float] = {}

    def run(name, fn):
        t0 = time.perf_counter()
        fn()
        timings[name] = time.perf_counter() - t0
        if verbose:
            log.info(f"warmup {name}: {timings[name]:.2f}s")

    agg = (
        smp.group_by(area)
        .agg(
            pl.col(y).mean().alias("_direct"),
            (pl.col(y).var() / pl.len()).alias("_var"),
            *(pl.col(c).mean() for c in x),
        )
        .drop_nulls("_var")
    )

    run("fh", lambda: AreaLevel(agg).fh(**fh_path))
    run("eblup", lambda: UnitLevel(smp).eblup(**eblup_paths[0]))
    run("eblup/bootstrap", lambda: UnitLevel(smp).eblup(**eblup_paths[1]))
    for path in ebp_paths:
        run(f"ebp/{path['transformation']}", lambda path=path: UnitLevel(smp).ebp(**path))

    if verbose:
        log.info(f"warmup done: {len(timings)} paths in {sum(timings.values()):.2f}s")
    return timings
