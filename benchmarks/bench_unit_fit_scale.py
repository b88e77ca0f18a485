"""The unit-level fit at survey scale: `UnitLevel.eblup` on a sample of 400,000 units
with 40 covariates in 45 areas (the census's area means and sizes as population,
analytical MSE), and the working coordinates of its covariates alone (the design the
fit runs on). Every timed call runs after a first one of the same shapes; each figure
is the median (and minimum) over the repeats, with the memory the fit held at its peak
above what the process held before it. Run it under each build in turns.

    python -P benchmarks/bench_unit_fit_scale.py [--repeats 7]
"""

import argparse
import statistics
import sys
from pathlib import Path

import numpy as np
import polars as pl

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import print_header, warm_seconds  # noqa: E402
from _workloads import Meter, make_census  # noqa: E402

N_SAMPLE, N_COVARIATES, N_AREAS = 400_000, 40, 45


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    repeats = parser.parse_args().repeats

    from orvo_sae import UnitLevel
    from orvo_sae.models import _nested_error

    print_header()
    data = make_census(N_SAMPLE, N_AREAS, n_covariates=N_COVARIATES, sample_fraction=1.0)
    means = data.census.group_by("area").agg(pl.len().alias("N"), pl.col(data.covariates).mean())
    sample = data.sample

    def fit():
        return UnitLevel(sample).eblup("income", x=data.covariates, area="area", pop_data=means, pop_size="N")

    X = np.column_stack([sample[c].to_numpy() for c in data.covariates])
    y = sample["income"].to_numpy()

    def coordinates():
        return _nested_error.design(y, X, data.covariates, True)

    for name, fn in (("eblup", fit), ("working coordinates alone", coordinates)):
        seconds = warm_seconds(fn, repeats)
        with Meter() as meter:
            fn()
        print(f"{name}, {N_SAMPLE:,} units, {N_COVARIATES} covariates, {N_AREAS} areas: "
              f"{statistics.median(seconds):.3f} s (min {min(seconds):.3f}), peak "
              f"{max(meter.peak - meter.before, 0.0):,.0f} MiB above the process", flush=True)


if __name__ == "__main__":
    main()
