"""Cold and warm timing of one fit per figure, each run in its own Python process.

A bench script declares its figures and calls `main`:

    FIGURES = {"fh prasad-rao": Figure(setup=...), ...}
    if __name__ == "__main__":
        main(FIGURES)

`setup()` builds the data (not timed) and returns the fit as a callable without
arguments. For every figure the script starts two child processes that share a
fresh HOME and JAX compilation cache directory:

- the cold run: a new process with an empty compile cache, which compiles everything;
- the warm run: a new process whose compile cache the cold run filled; it still
  traces, but loads every executable from disk;
- in the warm process the fit then runs a second time ("repeat"): in-memory
  compiled functions, the cost of the arithmetic alone.

Each time comes with the cores the fit kept busy (its CPU time over its wall time),
which on a shared machine says how much of it the fit got. Peak resident memory is
the child's own `ru_maxrss` (data set-up included).
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, NamedTuple

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


class Figure(NamedTuple):
    setup: Callable[[], Callable[[], object]]
    # Per fit: replicates (bootstraps) and population units × Monte Carlo draws (EBP).
    replicates: int = 0
    unit_draws: int = 0
    # The in-process repeat doubles a long run; skip it where the warm run says enough.
    repeat: bool = True


def _timed(fit) -> tuple[float, float]:
    """Wall seconds of one fit, and the cores it kept busy (CPU seconds over wall seconds)."""
    cpu0, t0 = time.process_time(), time.perf_counter()
    fit()
    wall = time.perf_counter() - t0
    return wall, (time.process_time() - cpu0) / wall


def _child(figure: Figure) -> None:
    fit = figure.setup()
    out = {"first": _timed(fit)}
    if figure.repeat:
        out["repeat"] = _timed(fit)
    out["rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("RESULT " + json.dumps(out), flush=True)


def run_child(script: str, args: list[str], home: Path) -> dict:
    """Run `script` with `args` in a new process whose HOME and compile cache live in
    `home`; return what it printed after "RESULT "."""
    cache = home / ".cache" / "orvo_sae" / "jax_cache"
    env = dict(os.environ, HOME=str(home), JAX_COMPILATION_CACHE_DIR=str(cache))
    done = subprocess.run([sys.executable, script, *args], env=env, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        sys.exit(f"{script} {args}: child failed (exit {done.returncode})\n{done.stdout}\n{done.stderr}")
    return json.loads(lines[-1].removeprefix("RESULT "))


def print_header() -> None:
    """The running script's docstring, first paragraph, and the machine."""
    print(" ".join((sys.modules["__main__"].__doc__ or "").split("\n\n")[0].split()))
    print(f"{len(os.sched_getaffinity(0))} cores, Python {sys.version.split()[0]}", flush=True)


def _report(name: str, figure: Figure, cold: dict, warm: dict) -> None:
    def line(what, run, how):
        seconds, cores = run
        print(f"{name}: {what} {seconds:.2f} s ({how}; {cores:.1f} cores busy)")

    line("cold", cold["first"], "new process, empty compile cache")
    line("warm", warm["first"], "new process, compile cache filled")
    if "repeat" in warm:
        line("repeat", warm["repeat"], "second fit in the same process")
    best = min(warm["first"][0], warm.get("repeat", warm["first"])[0])
    if figure.replicates:
        print(f"{name}: {_rate(figure.replicates / best)} replicates/s")
    if figure.unit_draws:
        print(f"{name}: {_rate(figure.unit_draws / best)} units x draws/s")
    print(f"{name}: peak RSS {cold['rss_mib']:,.0f} MiB cold, {warm['rss_mib']:,.0f} MiB warm", flush=True)


def _rate(per_second: float) -> str:
    if per_second >= 1e6:
        return f"{per_second / 1e6:,.0f} M"
    return f"{per_second:,.0f}" if per_second >= 100 else f"{per_second:.3g}"


def main(figures: dict[str, Figure]) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("figures", nargs="*", metavar="figure", help=f"any of {list(figures)} (default: all)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(figures[args.child])
        return

    unknown = set(args.figures) - set(figures)
    if unknown:
        parser.error(f"unknown figure(s) {sorted(unknown)}; choose from {list(figures)}")
    print_header()
    script = os.path.abspath(sys.argv[0])
    for name in args.figures or figures:
        with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as tmp:
            cold = run_child(script, ["--child", name], Path(tmp))
            warm = run_child(script, ["--child", name], Path(tmp))
        _report(name, figure=figures[name], cold=cold, warm=warm)


def load_census_module():
    """The generator of the examples' census, shared by path."""
    sys.path.insert(0, str(EXAMPLES))
    import synthetic_census

    return synthetic_census
