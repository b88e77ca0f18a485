"""The check of a covariate left out as a repeat, in a census of 1,000,000 units in
1,000 areas (a sample of 20,000): `UnitLevel.eblup` and `UnitLevel.ebp` (log, mean and
headcount, 20 draws, no bootstrap) with no covariate left out, with km left out beside
miles at full precision, and with the census recording both to 2 decimals. Each figure
is the median (and minimum) of warm calls after a first one; run it under each build in
turns (a build that refuses the rounded census says so).

    python -P benchmarks/bench_census_decimals.py [--repeats 7]
"""

import argparse
import logging
import statistics
import sys
from pathlib import Path

import numpy as np
import polars as pl

from orvo import ModelError
from orvo_sae import UnitLevel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import warm_seconds  # noqa: E402

N_CENSUS, N_AREAS, N_SAMPLE = 1_000_000, 1_000, 20_000


def _survey(seed=3):
    rng = np.random.default_rng(seed)
    area = rng.integers(0, N_AREAS, N_CENSUS)
    x = rng.normal(size=N_CENSUS)
    miles = 10 * np.exp(rng.normal(size=N_CENSUS) / 2)
    y = np.exp(1 + 0.3 * x + 0.02 * miles + rng.normal(0, 0.3, N_AREAS)[area] + rng.normal(0, 0.5, N_CENSUS))
    census = pl.DataFrame({"area": area, "x": x, "miles": miles, "km": 1.609344 * miles, "y": y})
    sample = census.sample(N_SAMPLE, seed=seed)
    return sample, census.drop("y")


def _timed(fn, repeats):
    try:
        fn()
    except ModelError as error:
        return f"refused: {error.title}"
    seconds = warm_seconds(fn, repeats)
    return f"{statistics.median(seconds) * 1e3:.0f} ms (min {min(seconds) * 1e3:.0f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    repeats = parser.parse_args().repeats
    logging.disable(logging.WARNING)
    sample, census = _survey()
    rounded = census.with_columns(pl.col("miles", "km").round(2))
    fits = {
        "eblup": lambda x, pop: UnitLevel(sample).eblup("y", x=x, area="area", pop_data=pop),
        "ebp": lambda x, pop: UnitLevel(sample).ebp("y", x=x, area="area", pop_data=pop, transformation="log",
                                                    indicators=["mean", "headcount"], threshold=3.0, n_mc=20,
                                                    n_reps=0, rstate=1),
    }
    for name, fit in fits.items():
        for case, x, pop in (("no covariate left out", ["x", "miles"], census),
                             ("km left out beside miles", ["x", "miles", "km"], census),
                             ("km left out, census at 2 decimals", ["x", "miles", "km"], rounded)):
            print(f"{name}, {N_CENSUS:,} units, {case}: {_timed(lambda: fit(x, pop), repeats)}", flush=True)


if __name__ == "__main__":
    main()
