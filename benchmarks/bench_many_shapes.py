"""One process fitting many shapes: a simulation study's fits of random shapes, and what
the compiled programs it keeps cost in memory maps and resident memory.

1. `--fits` (1,000) fits in one process, each of a shape drawn at random: the
   Fay-Herriot model on 5 to 60 areas, the unit-level EBLUP (analytical MSE) and the
   EBP (Box-Cox, `n_mc` = 50, no bootstrap) on 3 to 11 areas of 3 to 11 sampled units
   each, one covariate, the EBP's census 10 units per sampled one. Run twice on one
   fresh HOME: with an empty compile cache (cold), then with the cache the cold run
   filled (warm). Reported: fits per second, the peak count of memory maps (read
   after every fit) and the peak resident memory of the process, and the time of a
   repeated shape: the last fit's shape fitted again at once, and the first fit's
   shape, met again after all the others. A process that dies on the way is reported
   with the figures it printed last (every 10 fits).
2. `--per-program`: what one program holds. In one process, fits of new shapes with
   the bootstraps (Fay-Herriot and EBLUP, 20 replicates; EBP with 10), every program
   kept, then every program let go: the memory maps and resident memory (after
   returning freed memory to the system) each program held.

    python -P benchmarks/bench_many_shapes.py [--fits 1000] [--seed 0]
    python -P benchmarks/bench_many_shapes.py --per-program [--fits 36]
"""

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import child_env, print_header  # noqa: E402
from _workloads import _status_mib, process_peak_mib  # noqa: E402

KINDS = ("fh", "eblup", "ebp")


def memory_maps() -> int:
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


def draw_shapes(n_fits: int, seed: int) -> list:
    """(kind, areas, units per area) of every fit; the Fay-Herriot fit's units unused."""
    import numpy as np

    rng = np.random.default_rng(seed)
    shapes = []
    for _ in range(n_fits):
        kind = KINDS[rng.integers(len(KINDS))]
        areas = int(rng.integers(5, 61)) if kind == "fh" else int(rng.integers(3, 12))
        shapes.append((kind, areas, int(rng.integers(3, 12))))
    return shapes


def fit(kind: str, areas: int, units: int, rng, mse: str = "analytical", n_reps: int = 0):
    """One fit of the shape on new data drawn from `rng`."""
    import numpy as np
    import polars as pl

    from orvo_sae import AreaLevel, UnitLevel

    if kind == "fh":
        x = rng.normal(size=areas)
        y, var = 1.0 + x + rng.normal(size=areas), rng.uniform(0.5, 2.0, areas)
        frame = pl.DataFrame({"area": np.arange(areas), "x": x, "y": y, "var": var})
        return AreaLevel(frame).fh("y", x=["x"], area="area", variance="var", mse=mse, n_reps=n_reps or 1000, rstate=1)

    def frame(per_area):
        area = np.repeat(np.arange(areas), per_area)
        x = rng.normal(size=area.size)
        effect = np.repeat(rng.normal(0.0, 0.3, areas), per_area)
        y = np.exp(1.0 + 0.3 * x + effect + rng.normal(0.0, 0.5, area.size))
        return pl.DataFrame({"area": area, "x": x, "y": y})

    sample = frame(units)
    if kind == "eblup":
        means = sample.group_by("area").agg(pl.col("x").mean(), (10 * pl.len()).alias("size"))
        return UnitLevel(sample).eblup(
            "y", x=["x"], area="area", pop_data=means, pop_size="size", mse=mse, n_reps=n_reps or 100, rstate=1
        )
    census = frame(10 * units).drop("y")
    return UnitLevel(sample).ebp(
        "y", x=["x"], area="area", pop_data=census, threshold=2.0, n_mc=50, n_reps=n_reps, rstate=1
    )


def _child_fits(n_fits: int, seed: int) -> None:
    """Part 1 in this process: progress lines as it goes, so that a death leaves them."""
    import numpy as np

    rng = np.random.default_rng(seed + 1)
    shapes = draw_shapes(n_fits, seed)
    peak_maps = memory_maps()
    start = time.perf_counter()
    for done, shape in enumerate(shapes, start=1):
        fit(*shape, rng)
        peak_maps = max(peak_maps, memory_maps())
        if done % 10 == 0 or done == n_fits:
            elapsed = time.perf_counter() - start
            print("PROGRESS " + json.dumps([done, elapsed, peak_maps, process_peak_mib()]), flush=True)
    repeats = []
    for shape in (shapes[-1], shapes[0]):
        began = time.perf_counter()
        fit(*shape, rng)
        repeats.append(time.perf_counter() - began)
        peak_maps = max(peak_maps, memory_maps())
    print("RESULT " + json.dumps([n_fits, elapsed, peak_maps, process_peak_mib(), repeats]), flush=True)


def _run_fits(n_fits: int, seed: int, home: str, what: str) -> None:
    done = subprocess.run(
        [sys.executable, "-P", __file__, "--child", "--fits", str(n_fits), "--seed", str(seed)],
        env=child_env(home), capture_output=True, text=True,
    )
    lines = done.stdout.splitlines()
    results = [json.loads(line[7:]) for line in lines if line.startswith("RESULT ")]
    if results:
        fits, seconds, peak_maps, peak_mib, (last, first) = results[-1]
        print(
            f"{what}: {fits} fits in {seconds:.0f} s, {fits / seconds:.2f} fits/s; peak {peak_maps:,} memory maps, "
            f"peak RSS {peak_mib:,.0f} MiB; repeated shape: the last {last * 1e3:.0f} ms, "
            f"the first {first * 1e3:.0f} ms",
            flush=True,
        )
        return
    progress = [json.loads(line[9:]) for line in lines if line.startswith("PROGRESS ")]
    fits, seconds, peak_maps, peak_mib = progress[-1] if progress else (0, 0.0, 0, 0.0)
    died = [line for line in done.stderr.splitlines() if "ERROR" in line or "Error" in line][-1:]
    print(
        f"{what}: died (exit {done.returncode}) after {fits} to {fits + 9} fits; at {fits} ({seconds:.0f} s): peak "
        f"{peak_maps:,} memory maps, peak RSS {peak_mib:,.0f} MiB; {' '.join(died)}",
        flush=True,
    )


def _per_program(n_fits: int, seed: int) -> None:
    """Part 2: the programs of `n_fits` new shapes, kept, then let go."""
    import numpy as np

    from orvo_sae.models import _program_store

    _program_store._MAX_PROGRAMS = 1 << 30
    rng = np.random.default_rng(seed)
    trim = ctypes.CDLL("libc.so.6").malloc_trim

    def settled():
        gc.collect()
        trim(0)
        return memory_maps(), _status_mib("VmRSS")

    # A first fit of every road, so that what stays of JAX and the kernels is not counted.
    options = [("bootstrap", 20), ("bootstrap", 20), ("analytical", 10)]
    for kind, (mse, n_reps) in zip(KINDS, options):
        fit(kind, 12, 12, rng, mse, n_reps)
    _program_store._programs.clear()
    maps_before, mib_before = settled()
    for i in range(n_fits):
        kind = KINDS[i % 3]
        fit(kind, 13 + i if kind == "fh" else 3 + i // 3 % 9, 3 + i // 27 % 9, rng, *options[i % 3])
    programs = len(_program_store._programs)
    maps_kept, mib_kept = settled()
    _program_store._programs.clear()
    maps_after, mib_after = settled()
    print(
        f"{n_fits} fits of new shapes kept {programs} programs: {maps_before:,} -> {maps_kept:,} memory maps, "
        f"{mib_before:,.0f} -> {mib_kept:,.0f} MiB resident; let go: {maps_after:,} maps, {mib_after:,.0f} MiB"
    )
    print(
        f"per program: {(maps_kept - maps_after) / programs:.0f} memory maps, "
        f"{(mib_kept - mib_after) / programs:.1f} MiB resident"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--fits", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--per-program", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child_fits(args.fits, args.seed)
        return
    print_header()
    if args.per_program:
        with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as cache:
            # Read when the package is first imported, which is below.
            os.environ["JAX_COMPILATION_CACHE_DIR"] = cache
            _per_program(args.fits or 36, args.seed)
        return
    n_fits = args.fits or 1000
    with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as home:
        _run_fits(n_fits, args.seed, home, "cold")
        _run_fits(n_fits, args.seed, home, "warm")


if __name__ == "__main__":
    main()
