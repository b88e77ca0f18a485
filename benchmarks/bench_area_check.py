"""The check for covariates that fix the areas, at survey scale: `UnitLevel.eblup` on a
sample of 400,000 units with 40 covariates in 30 areas, where the check runs (as many
columns as areas or more), in 45 areas, where only its search for covariates that
repeat others runs (the same pass over the units), and in the same 30 areas with the
check left out; and the check alone on the 30-area sample, on it with one
more covariate 1e-7 from another (which the check measures again on the units), and
on 1,000,000 units.

The fits take the area means and sizes of the census as population frame, analytical
MSE. Every timed call runs after a first one of the same shapes (compilation
excluded), the fits with and without the check taking turns; each figure is the
median (and minimum) over the repeats, with the memory the call held at its peak
above what the process held before it.

    python -P benchmarks/bench_area_check.py [--repeats 21]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import polars as pl

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import print_header, warm_seconds  # noqa: E402
from _workloads import Meter, make_census  # noqa: E402

N_SAMPLE, N_COVARIATES, N_CHECK = 400_000, 40, 1_000_000


def _survey(n_areas):
    """The whole census as the sample, with its area means and sizes as population."""
    data = make_census(N_SAMPLE, n_areas, n_covariates=N_COVARIATES, sample_fraction=1.0)
    means = data.census.group_by("area").agg(pl.len().alias("N"), pl.col(data.covariates).mean())
    spec = dict(x=data.covariates, area="area", pop_data=means, pop_size="N")
    return data.sample, spec


def _check_inputs(sample, covariates):
    """The design and area indices as the fit hands them to the check (rows by area)."""
    X = np.column_stack([sample[c].to_numpy() for c in covariates])
    areas, area_idx = np.unique(sample["area"].to_numpy(), return_inverse=True)
    return X, area_idx, len(areas), covariates


def _without_check(fit):
    """`fit` with the check replaced by nothing, as the fits call it."""
    from orvo_sae.models import _inputs

    check = _inputs.reject_area_determining_covariates
    _inputs.reject_area_determining_covariates = lambda *args: None
    try:
        return fit()
    finally:
        _inputs.reject_area_determining_covariates = check


def _held_mib(fn):
    """Memory the call holds at its peak above what the process held before it."""
    with Meter() as meter:
        fn()
    return max(meter.peak - meter.before, 0.0)


def _print(name, seconds, held):
    print(f"{name}: {statistics.median(seconds):.3f} s (min {min(seconds):.3f}), peak {held:,.0f} MiB above the "
          "process", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=21)
    repeats = parser.parse_args().repeats

    from orvo_sae import UnitLevel
    from orvo_sae.models._inputs import reject_area_determining_covariates

    print_header()
    surveys = {n_areas: _survey(n_areas) for n_areas in (30, 45)}
    fits = {
        f"{n_areas} areas, check {runs}": lambda n_areas=n_areas: UnitLevel(surveys[n_areas][0]).eblup(
            "income", **surveys[n_areas][1]
        )
        for n_areas, runs in ((30, "runs"), (45, "skipped"))
    }
    # The same 30 areas with the check left out, which tells its share from what the
    # other data set changes in the fit itself.
    fits["30 areas, check left out"] = lambda: _without_check(fits["30 areas, check runs"])
    # The fits take turns, each first in a third of the rounds, so that all meet the
    # same load of a shared machine.
    seconds = {name: [] for name in fits}
    for fit in fits.values():
        fit()
    names = list(fits)
    for repeat in range(repeats):
        for name in names[repeat % 3 :] + names[: repeat % 3]:
            start = time.perf_counter()
            fits[name]()
            seconds[name].append(time.perf_counter() - start)
    for name, fit in fits.items():
        _print(f"eblup, {N_SAMPLE:,} units, {N_COVARIATES} covariates, {name}", seconds[name], _held_mib(fit))
    with_check, skipped, left_out = (statistics.median(s) for s in seconds.values())
    print(f"fit with the check / without: {with_check / skipped:.2f} against 45 areas, "
          f"{with_check / left_out:.2f} against the same 30 areas (medians)")

    sample, spec = surveys[30]
    inputs = _check_inputs(sample, spec["x"])
    check = lambda: reject_area_determining_covariates(*inputs, True)  # noqa: E731
    alone = warm_seconds(check, repeats)
    _print(f"check alone, {N_SAMPLE:,} units, 30 areas", alone, _held_mib(check))
    print(f"the check's share of the fit: {statistics.median(alone) / with_check:.0%}")
    # A covariate that differs from another by 1e-7 of its spread: a combination the
    # cross-products cannot tell from nil, measured again on the units.
    X, *rest = inputs
    near = np.column_stack([X, X[:, 0] + 1e-7 * np.random.default_rng(1).normal(size=len(X))])
    check = lambda: reject_area_determining_covariates(near, rest[0], rest[1], [*rest[2], "near"], True)  # noqa: E731
    second = warm_seconds(check, repeats)
    _print(f"check alone, {N_SAMPLE:,} units, 30 areas, one covariate 1e-7 from another (second pass)", second,
           _held_mib(check))
    del fits, surveys, sample, inputs

    data = make_census(N_CHECK, 30, n_covariates=N_COVARIATES, sample_fraction=0.0)
    inputs = _check_inputs(data.census, data.covariates)
    del data
    check = lambda: reject_area_determining_covariates(*inputs, True)  # noqa: E731
    _print(f"check alone, {N_CHECK:,} units, {N_COVARIATES} covariates, 30 areas", warm_seconds(check, repeats),
           _held_mib(check))


if __name__ == "__main__":
    main()
