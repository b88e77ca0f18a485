"""Latency of the small fits a user starts with: whole scripts, first calls, warm calls.

Problems:
- Fay-Herriot on the milk data (43 areas, examples/data/milk.csv), REML and ML;
- the unit-level EBLUP on a 1,000-unit sample (50 areas of 20 units, 2 covariates)
  with a census of 10,000 units (and, warm only, of 1,000,000), analytical MSE;
- the area-level bootstrap (B = 1000) on the milk data, over seeds and batch sizes.

Measured:
1. whole processes, timed from outside: examples/fh_milk.py, and the same kind of
   script for the unit-level EBLUP (import, read the CSV files, fit, print), with an
   empty compilation cache (a fresh HOME per run) and with a warm one; and how many
   programs the run compiles (entries written to the empty cache);
2. inside a fresh process: the import and reading of the data, the first fit and
   the second fit, with an empty and with a warm cache (also for the Fay-Herriot
   fit with a bootstrap MSE of 1,000 replicates);
3. warm calls in one process: the median and minimum over repeated fits;
4. the warm time of the area bootstrap for several seeds and batch sizes.

    python -P benchmarks/bench_latency.py [--runs 5] [--repeats 50] [--skip-processes]
    python -P benchmarks/bench_latency.py --warm-start [--runs 9]

`--warm-start` measures only what a new process on a warm cache pays, against the
floor of any JAX program and against the same call repeated in one process, in
alternating runs (medians): the milk script against a script that only imports JAX
and Polars and runs one JAX operation, and the first EBLUP with a bootstrap MSE
(B = 500) of cornsoybean-like data (12 areas, 37 sample units, 2 covariates, one
row per area with its covariate means and size), the first income-like EBP (three
indicators, n_mc = 200, a census of 713,301 units) and the first EBP bootstrap
(B = 10, n_mc = 50, the same data) against their repeats.

With a warm cache a fresh process loads the fit's traced and lowered programs
from beside the compile cache; "programs compiled" counts executables only.

Run it with the interpreter of the installation to measure. The machine's load
average is printed with the results: on a busy machine the whole-process figures
can be twice those of an idle one.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import child_env, print_result, run_child, warm_seconds  # noqa: E402
from _workloads import EXAMPLES, MILK, make_census  # noqa: E402

MILK_SCRIPT = EXAMPLES / "fh_milk.py"
N_AREAS, UNITS_PER_AREA, POP_PER_AREA = 50, 20, 200

UNIT_SCRIPT = """
import sys
import polars as pl
from orvo_sae import UnitLevel

sample = pl.read_csv(sys.argv[1])
census = pl.read_csv(sys.argv[2])
result = UnitLevel(sample).eblup("y", ["x1", "x2"], "area", census, method="reml")
print(result)
print()
with pl.Config(tbl_rows=-1):
    print(result.to_polars("predictions"))
"""


def _unit_frames(pop_per_area: int = POP_PER_AREA):
    """The 1,000-unit sample and a census of `pop_per_area` units in each of its areas."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(18)
    area = np.repeat(np.arange(1, N_AREAS + 1), UNITS_PER_AREA)
    x1, x2 = rng.normal(size=area.size), rng.uniform(0, 3, area.size)
    u = rng.normal(0.0, 0.8, N_AREAS)
    y = 2.0 + 1.5 * x1 - 0.7 * x2 + u[area - 1] + rng.normal(0.0, 1.2, area.size)
    pop_area = np.repeat(np.arange(1, N_AREAS + 1), pop_per_area)
    census = pl.DataFrame(
        {
            "area": pop_area,
            "x1": rng.normal(size=pop_area.size),
            "x2": rng.uniform(0, 3, pop_area.size),
        }
    )
    return pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2}), census


def _write_unit_data(directory: Path) -> tuple[Path, Path]:
    sample, census = _unit_frames()
    sample_csv, census_csv = directory / "sample.csv", directory / "census.csv"
    sample.write_csv(sample_csv)
    census.write_csv(census_csv)
    return sample_csv, census_csv


FLOOR_SCRIPT = """
import jax.numpy as jnp
import polars as pl

print(pl.DataFrame({"x": [1.0]}).height, float(jnp.ones(3).sum()))
"""
# Cornsoybean-like: segments per county, county sizes (segments).
CORN_SAMPLE = (1, 1, 1, 2, 3, 3, 3, 3, 4, 5, 5, 6)
CORN_SIZES = (545, 566, 394, 424, 564, 570, 402, 567, 687, 569, 965, 556)
# Income-like EBP: a skewed census of about 700,000 units in 50 areas, 4 covariates,
# Box-Cox with its parameter estimated, three indicators.
EBP_UNITS, EBP_AREAS = 713_301, 50
EBP_INDICATORS = ("Poverty Headcount", "Poverty Gap", "Mean")


def _corn_frames():
    """A sample of 37 segments in 12 counties and one row per county with the
    covariate means and the county's size, like the cornsoybean data."""
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(37)
    county = np.repeat(np.arange(1, 13), CORN_SAMPLE)
    corn, soy = rng.normal(300, 90, county.size), rng.normal(200, 90, county.size)
    u = rng.normal(0, 11, 12)
    y = 51 + 0.33 * corn - 0.13 * soy + u[county - 1] + rng.normal(0, 12, county.size)
    means = pl.DataFrame(
        {
            "county": np.arange(1, 13),
            "corn": rng.normal(300, 40, 12),
            "soy": rng.normal(200, 40, 12),
            "N": np.array(CORN_SIZES, dtype=float),
        }
    )
    return pl.DataFrame({"county": county, "y": y, "corn": corn, "soy": soy}), means


def _fits(kind: str, paths: list[str]):
    """The fit functions of one problem, for a process that has imported the package."""
    import polars as pl
    from orvo import Cat

    from orvo_sae import AreaLevel, UnitLevel

    if kind in ("fh", "fh-bootstrap"):
        milk = pl.read_csv(paths[0])
        model = AreaLevel(milk)
        mse = dict(mse="bootstrap", n_reps=1000, rstate=1) if kind == "fh-bootstrap" else {}
        return {
            method: lambda method=method: model.fh(
                "yi", x=[Cat("MajorArea")], area="SmallArea", variance="var", method=method, **mse
            )
            for method in ("reml", "ml")
        }
    if kind == "corn-bootstrap":
        sample, means = _corn_frames()
        model = UnitLevel(sample)
        return {
            "reml": lambda: model.eblup(
                "y", ["corn", "soy"], "county", means, pop_size="N", mse="bootstrap",
                n_reps=500, rstate=1,
            )
        }
    if kind in ("ebp-point", "ebp-bootstrap"):
        data = make_census(EBP_UNITS, EBP_AREAS)
        census = data.census.drop("income")
        threshold = 0.6 * data.sample["income"].median()
        mc = dict(n_mc=200, n_reps=0) if kind == "ebp-point" else dict(n_mc=50, n_reps=10)
        model = UnitLevel(data.sample)
        return {
            "reml": lambda: model.ebp(
                "income", x=data.covariates, area="area", pop_data=census,
                indicators=EBP_INDICATORS, threshold=threshold, rstate=1, **mc,
            )
        }
    sample, census = pl.read_csv(paths[0]), pl.read_csv(paths[1])
    model = UnitLevel(sample)
    return {
        method: lambda method=method: model.eblup(
            "y", ["x1", "x2"], "area", census, method=method
        )
        for method in ("reml", "ml")
    }


def _child_first_call(kind: str, paths: list[str], repeats: int = 1) -> None:
    """Runs in a fresh process: import, first fit and the median of `repeats` more,
    handed to `run_child`."""
    t0 = time.perf_counter()
    fits = _fits(kind, paths)
    t1 = time.perf_counter()
    fits["reml"]()
    t2 = time.perf_counter()
    again = []
    for _ in range(repeats):
        t3 = time.perf_counter()
        fits["reml"]()
        again.append(time.perf_counter() - t3)
    print_result({"import_and_read": t1 - t0, "first": t2 - t1, "second": statistics.median(again)})


def _store_bytes(home: str) -> int:
    store = Path(home) / ".cache" / "orvo_sae" / "jax_cache" / "orvo_sae_programs"
    return sum(f.stat().st_size for f in store.glob("*")) if store.is_dir() else 0


def _warm_start(runs: int, py: list[str]) -> None:
    """New processes on a warm cache, alternating the compared runs; medians."""
    floor_cmd = [*py, "-c", FLOOR_SCRIPT]
    milk_cmd = [*py, str(MILK_SCRIPT)]
    me = [str(Path(__file__).resolve()), "--child-repeats", "3", "--child"]
    calls = {
        "EBLUP bootstrap B=500, cornsoybean-like": [*me, "corn-bootstrap"],
        f"EBP point estimates, 3 indicators, n_mc=200, {EBP_UNITS:,} units": [*me, "ebp-point"],
        f"EBP bootstrap B=10, n_mc=50, {EBP_UNITS:,} units": [*me, "ebp-bootstrap"],
    }
    with tempfile.TemporaryDirectory() as home:
        for cmd in (floor_cmd, milk_cmd):
            _run(cmd, home)
        for cmd in calls.values():
            run_child(cmd, home)
        floor, milk = [], []
        first = {name: [] for name in calls}
        repeat = {name: [] for name in calls}
        for _ in range(runs):
            floor.append(_run(floor_cmd, home))
            milk.append(_run(milk_cmd, home))
            for name, cmd in calls.items():
                row = run_child(cmd, home)
                first[name].append(row["first"])
                repeat[name].append(row["second"])
        size = _store_bytes(home)
        cache = Path(home) / ".cache" / "orvo_sae" / "jax_cache"
        total = sum(f.stat().st_size for f in cache.rglob("*") if f.is_file())
    med = statistics.median
    print(f"New process on a warm cache, medians of {runs} alternating runs")
    print(f"  JAX+Polars floor script   {med(floor):.2f} s")
    print(f"  examples/fh_milk.py       {med(milk):.2f} s  ({med(milk) / med(floor):.2f}x the floor)")
    for name in calls:
        print(
            f"  {name}: first call {med(first[name]):.3f} s, "
            f"repeat {med(repeat[name]):.3f} s ({med(first[name]) / med(repeat[name]):.1f}x)"
        )
    print(f"  program store {size / 1024:.0f} kB, compile cache with it {total / 2**20:.1f} MiB")


def _run(cmd: list[str], home: str) -> float:
    t0 = time.perf_counter()
    subprocess.run(cmd, env=child_env(home), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def _cache_entries(home: str) -> int:
    cache = Path(home) / ".cache" / "orvo_sae" / "jax_cache"
    return sum(1 for f in cache.iterdir() if f.name.endswith("-cache"))


def _stat(values: list[float], unit: float = 1.0, digits: int = 2) -> str:
    values = [v * unit for v in values]
    return f"{statistics.median(values):.{digits}f} (min {min(values):.{digits}f})"


def _processes(runs: int, scripts: dict) -> None:
    print(f"Whole processes, seconds: median (min) of {runs} runs")
    for name, cmd in scripts.items():
        cold, programs = [], []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as home:
                cold.append(_run(cmd, home))
                programs.append(_cache_entries(home))
        with tempfile.TemporaryDirectory() as home:
            _run(cmd, home)
            warm = [_run(cmd, home) for _ in range(runs)]
        print(
            f"  {name:<28} empty cache {_stat(cold)}  warm cache {_stat(warm)}  "
            f"programs compiled: {max(programs)}"
        )


def _first_calls(runs: int, problems: dict) -> None:
    print(f"First fit in a fresh process, seconds: median (min) of {runs} runs")
    for name, cmd in problems.items():
        cold = []
        for _ in range(runs):
            with tempfile.TemporaryDirectory() as home:
                cold.append(run_child(cmd, home))
        with tempfile.TemporaryDirectory() as home:
            run_child(cmd, home)
            warm = [run_child(cmd, home) for _ in range(runs)]
        for label, rows in (("empty cache", cold), ("warm cache", warm)):
            print(
                f"  {name:<26} {label:<12} import+read {_stat([r['import_and_read'] for r in rows])}"
                f"  first fit {_stat([r['first'] for r in rows])}"
                f"  second fit {_stat([r['second'] for r in rows], 1e3, 1)} ms"
            )


def _warm_ms(fit, repeats: int) -> str:
    return _stat(warm_seconds(fit, repeats), 1e3)


def _warm_calls(repeats: int, milk: str, unit_paths: list[str]) -> None:
    print(f"Warm calls, ms: median (min) of {repeats} calls")
    for kind, paths in (("fh", [milk]), ("eblup", unit_paths)):
        for method, fit in _fits(kind, paths).items():
            print(f"  {kind + ' ' + method.upper():<12} {_warm_ms(fit, repeats)}")

    from orvo_sae import UnitLevel

    sample, census = _unit_frames(pop_per_area=20_000)
    model = UnitLevel(sample)
    fit = lambda: model.eblup("y", ["x1", "x2"], "area", census)  # noqa: E731
    print(f"  eblup REML with a census of {census.height:,} units: {_warm_ms(fit, 10)}")


def _bootstrap(milk: str) -> None:
    import jax
    import jax.numpy as jnp
    import numpy as np
    import polars as pl

    from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
    from orvo_sae.models.area import _estimate

    data = pl.read_csv(milk)
    y, D = data["yi"].to_numpy(), data["var"].to_numpy()
    major = data["MajorArea"].to_numpy()
    X = np.column_stack([np.ones(len(y))] + [(major == k).astype(float) for k in (2, 3, 4)])
    # The scaled problem that the area-level fit hands its bootstrap.
    scaled = _estimate(X, y, D, "REML", 1e-4, 100).scaled
    args = dict(
        X=jnp.asarray(scaled.X),
        D=jnp.asarray(scaled.D),
        beta_hat=jnp.asarray(scaled.beta_hat),
        sigma_u=float(scaled.sigma_u),
        method="REML",
        B=1000,
        progress_bar=False,
    )
    print("Area bootstrap, B = 1000, warm, ms per call (min of 3)")
    for batch_size in (10, 50, None, 250, 1000):
        row = []
        for seed in (0, 1, 2, 3, 2024):
            run = lambda: mse_bootstrap_area_fh(  # noqa: E731
                rng_key=jax.random.PRNGKey(seed), batch_size=batch_size, **args
            ).block_until_ready()
            row.append(min(warm_seconds(run, 3)) * 1e3)
        label = "default (100)" if batch_size is None else str(batch_size)
        cells = "  ".join(f"{t:6.1f}" for t in row)
        print(f"  batch {label:<14} seeds 0,1,2,3,2024: {cells}   max/min {max(row) / min(row):.2f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=50)
    parser.add_argument("--skip-processes", action="store_true")
    parser.add_argument("--warm-start", action="store_true")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--child-repeats", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child_first_call(args.child[0], args.child[1:], args.child_repeats)
        return
    if args.warm_start:
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        _warm_start(args.runs, [sys.executable, "-P"])
        return

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        sample_csv, census_csv = _write_unit_data(tmp)
        unit_script = tmp / "unit_eblup.py"
        unit_script.write_text(UNIT_SCRIPT)
        unit_paths = [str(sample_csv), str(census_csv)]
        py = [sys.executable, "-P"]
        if not args.skip_processes:
            _processes(
                args.runs,
                {
                    "examples/fh_milk.py": [*py, str(MILK_SCRIPT)],
                    "unit EBLUP script": [*py, str(unit_script), *unit_paths],
                },
            )
            me = [str(Path(__file__).resolve()), "--child"]
            _first_calls(
                args.runs,
                {
                    "fh REML": [*me, "fh", str(MILK)],
                    "fh REML, bootstrap B=1000": [*me, "fh-bootstrap", str(MILK)],
                    "eblup REML": [*me, "eblup", *unit_paths],
                },
            )
        _warm_calls(args.repeats, str(MILK), unit_paths)
        _bootstrap(str(MILK))


if __name__ == "__main__":
    main()
