"""Designs with a collinear covariate, fitted: a total beside its two parts, or a distance
in km beside the same in miles, varying mostly between areas (4 to 8 areas of 4 to 11
units, with the intercept and one or two area-level covariates). Each is fitted by
`UnitLevel.eblup` with the repeated column and without it; counted: fits that end in
"Optimization failed", other refusals, and fits whose sigma_u differs from the fit
without the column by more than 1e-3 (relative).

Runs with any build of the package (the public API only):

    python -P benchmarks/bench_collinear_fits.py [--designs 60] [--seed 0] [--first 0]

(--first K draws the first K designs without fitting them: a build that cannot fit many
shapes in one process runs the same designs in several.)
"""

import argparse
import collections
import sys
from pathlib import Path

import numpy as np
import polars as pl

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import print_header  # noqa: E402


def _design(rng):
    m = int(rng.integers(4, 9))
    area = np.repeat(np.arange(m), rng.integers(4, 12, m))
    if rng.random() < 0.5:
        parts = [np.round(rng.uniform(2e4, 6e4, m)[area] + rng.normal(0, 2, area.size), 2) for _ in range(2)]
        columns = {"wages": parts[0], "other": parts[1], "total": parts[0] + parts[1]}
        repeated = "total"
    else:
        km = np.round(rng.uniform(50, 500, m)[area] + rng.normal(0, 0.3, area.size), 3)
        columns = {"km": km, "miles": km * 0.621371}
        repeated = "miles"
    for j in range(int(rng.integers(1, 3))):
        columns[f"z{j}"] = rng.normal(size=m)[area]
    y = 10 + rng.normal(0, 2, m)[area] + rng.normal(0, 1, area.size)
    return pl.DataFrame({"area": area, **columns, "y": y}), repeated


def _fit(sample, x):
    from orvo import ModelError

    from orvo_sae import UnitLevel

    try:
        return UnitLevel(sample).eblup("y", x=x, area="area", pop_data=sample.drop("y")).stats.sigma_u
    except ModelError as error:
        return error.title


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--designs", type=int, default=60)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--first", type=int, default=0)
    args = parser.parse_args()
    print_header()
    rng = np.random.default_rng(args.seed)
    counts = collections.Counter()
    for _ in range(args.first):
        _design(rng)
    for _ in range(args.designs):
        sample, repeated = _design(rng)
        x = [c for c in sample.columns if c not in ("area", "y")]
        with_it, without = _fit(sample, x), _fit(sample, [c for c in x if c != repeated])
        if isinstance(with_it, str):
            counts[f"with the column: {with_it}"] += 1
        elif isinstance(without, str):
            counts[f"without it: {without}"] += 1
        elif abs(with_it - without) > 1e-3 * abs(without):
            counts["sigma_u off by more than 1e-3"] += 1
        else:
            counts["fitted as without the column"] += 1
    print(f"{args.designs} designs from #{args.first}, seed {args.seed}: " + "; ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
