"""Memory and time of `UnitLevel.ebp` on national-size censuses with skewed areas.

Each case builds its synthetic census and sample (`examples/synthetic_census.py`, 10
covariates, a 2% sample, log-normal incomes) and then calls `UnitLevel.ebp` once, with
the log transformation and the default indicators (poverty headcount and gap at 60% of
the sample median), in a process of its own on an empty compile cache. Printed per case:

- own peak: the process's peak resident memory during the call minus its resident memory
  just before it (the frames already built), i.e. what the fit itself adds;
- whole-process peak: the peak resident memory of the process, data set-up included;
- wall time of the call (compilation included) and units x draws per second, counting the
  point estimate and each bootstrap replicate as one simulation of the census.

    python -P benchmarks/bench_ebp_census.py                    # every case
    python -P benchmarks/bench_ebp_census.py 1.9M-bootstrap     # one of them
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import ChildFailed, print_result, run_child  # noqa: E402
from _workloads import Meter, make_census, process_peak_mib  # noqa: E402

CASES = {
    # name: (units, areas, largest area, n_mc, n_reps)
    "1.9M-bootstrap": (1_900_000, 1_000, 60_000, 100, 50),
    "1.9M-capital": (1_900_000, 1_000, 164_000, 100, 0),
    "10M-bootstrap": (10_000_000, 2_000, 500_000, 50, 10),
}
N_COVARIATES = 10


def _child(name: str) -> None:
    import numpy as np

    from orvo_sae import UnitLevel

    n_units, n_areas, largest, n_mc, n_reps = CASES[name]
    data = make_census(n_units, n_areas, n_covariates=N_COVARIATES, largest=largest)
    census = data.census.drop("income")
    model = UnitLevel(data.sample)
    poverty_line = 0.6 * float(np.median(data.sample["income"].to_numpy()))
    del data

    with Meter() as meter:
        model.ebp(
            "income", x=[f"x{j + 1}" for j in range(N_COVARIATES)], area="area", pop_data=census,
            transformation="log", threshold=poverty_line, n_mc=n_mc, n_reps=n_reps, rstate=7,
        )
    print_result({"wall": meter.wall, "own_mib": meter.peak - meter.before, "whole_mib": process_peak_mib()})


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", metavar="case", help=f"any of {list(CASES)} (default: all)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(args.child)
        return
    print(f"{len(os.sched_getaffinity(0))} cores, Python {sys.version.split()[0]}", flush=True)
    for name in args.cases or CASES:
        n_units, n_areas, largest, n_mc, n_reps = CASES[name]
        # A fresh HOME gives each case an empty compile cache: compilation is in every figure.
        with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as home:
            try:
                out = run_child([os.path.abspath(__file__), "--child", name], home)
            except ChildFailed as failed:
                print(f"{name}: {failed}", flush=True)
                continue
        unit_draws = n_units * n_mc * (1 + n_reps)
        print(f"{name}: {n_units:,} units, {n_areas:,} areas (largest {largest:,}), n_mc={n_mc}, n_reps={n_reps}: "
              f"own peak {out['own_mib'] / 1024:.2f} GiB, whole-process peak {out['whole_mib'] / 1024:.2f} GiB, "
              f"wall {out['wall']:.1f} s, {unit_draws / out['wall'] / 1e6:,.0f} M units x draws/s", flush=True)


if __name__ == "__main__":
    main()
