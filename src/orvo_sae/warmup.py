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
    MSE, and ``UnitLevel.ebp`` once per entry of ``transformations``, on the
    built-in synthetic data (no arguments) or on ``data`` (the sample) with
    ``pop_data``, ``y``, ``x`` and ``area``. The "fh" path fits the per-area means
    of the sample with their sampling variances. ``threshold`` defaults to 60 % of
    the sample median of ``y``.

    Returns the seconds per path warmed, in the order the paths ran: "fh",
    "eblup", "eblup/bootstrap", then "ebp/<transformation>" for each
    transformation as given.
    """
    import polars as pl

    from orvo_sae.core.utils import resolve_model_terms
    from orvo_sae.models import AreaLevel, UnitLevel, _inputs

    if data is None:
        if any(v is not None for v in (pop_data, y, x, area)):
            raise ValueError("pass `data` (the sample) when passing pop_data/y/x/area")
        data, pop_data = _synthetic_pair()
        y, x, area = "y", ("x1", "x2"), "area"
    elif any(v is None for v in (pop_data, y, x, area)):
        raise ValueError("warmup with data requires y=, x=, area= and pop_data=")
    # What the paths would refuse, refused before the first of them runs.
    _inputs.check_frame(data, "data", "the survey sample")
    _inputs.check_frame(pop_data, "pop_data", "the unit-level census")
    transformations = tuple(transformations)
    for tr in transformations:
        _inputs.transformation_kind(tr)
    _inputs.check_seed(rstate)
    x = [x] if isinstance(x, str) else list(x)
    # The area or the outcome among the covariates would break the per-area means
    # of the "fh" path before any fit could name the column.
    _inputs.reject_repeated_columns(area, y, resolve_model_terms(x, data.lazy()))

    smp = data.collect() if isinstance(data, pl.LazyFrame) else data
    if threshold is None:
        threshold = 0.6 * float(smp[y].median())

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

    run("fh", lambda: AreaLevel(agg).fh(y="_direct", x=x, variance="_var", area=area, rstate=rstate))
    run(
        "eblup",
        lambda: UnitLevel(smp).eblup(y=y, x=x, area=area, pop_data=pop_data, mse="analytical"),
    )
    run(
        "eblup/bootstrap",
        lambda: UnitLevel(smp).eblup(
            y=y, x=x, area=area, pop_data=pop_data, mse="bootstrap", n_reps=_WARM_REPS, rstate=rstate
        ),
    )
    for tr in transformations:
        run(
            f"ebp/{tr}",
            lambda tr=tr: UnitLevel(smp).ebp(
                y=y,
                x=x,
                area=area,
                pop_data=pop_data,
                transformation=tr,
                threshold=threshold,
                n_mc=n_mc,
                n_reps=_WARM_REPS,
                rstate=rstate,
            ),
        )

    if verbose:
        log.info(f"warmup done: {len(timings)} paths in {sum(timings.values()):.2f}s")
    return timings
