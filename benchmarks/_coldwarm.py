"""Cold and warm timing of one fit per figure, each run in its own Python process.

A bench script declares its figures and calls `main`:

    FIGURES = {"fh prasad-rao": Figure(setup=...), ...}
    if __name__ == "__main__":
        main(FIGURES)

`setup()` builds the data (not timed) and returns the fit as a callable without
arguments. For every figure the script starts two child processes that share a
fresh HOME, and with it the package's compile cache:

- the cold run: a new process with an empty compile cache, which compiles everything;
- the warm run: a new process whose compile cache the cold run filled; it still
  traces, but loads every executable from disk;
- in the warm process the fit then runs a second time ("repeat"): in-memory
  compiled functions, the cost of the arithmetic alone.

Each time comes with the cores the fit kept busy (its CPU time over its wall time),
which on a shared machine says how much of it the fit got. Peak resident memory is
the child's own peak (data set-up included).

Scripts with a protocol of their own start their children through `run_child` too,
and time warm calls in one process with `warm_seconds`.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, NamedTuple

from _workloads import Meter, process_peak_mib


class Figure(NamedTuple):
    setup: Callable[[], Callable[[], object]]
    # Per fit: replicates (bootstraps) and population units × Monte Carlo draws (EBP).
    replicates: int = 0
    unit_draws: int = 0
    # The in-process repeat doubles a long run; skip it where the warm run says enough.
    repeat: bool = True


def _timed(fit) -> tuple[float, float]:
    """Wall seconds of one fit, and the cores it kept busy."""
    with Meter() as meter:
        fit()
    return meter.wall, meter.cores


def _child(figure: Figure) -> None:
    fit = figure.setup()
    out = {"first": _timed(fit)}
    if figure.repeat:
        out["repeat"] = _timed(fit)
    out["rss_mib"] = process_peak_mib()
    print_result(out)


def print_result(out: dict) -> None:
    """A child's answer to `run_child`."""
    print("RESULT " + json.dumps(out), flush=True)


def child_env(home: Path | str) -> dict:
    """The environment of a process whose HOME is `home`; the package keeps its compile
    cache in HOME/.cache/orvo_sae/jax_cache, so the caller's own cache setting is dropped."""
    env = dict(os.environ, HOME=str(home))
    env.pop("JAX_COMPILATION_CACHE_DIR", None)
    return env


class ChildFailed(RuntimeError):
    """A child process ended without a result; the message holds its output."""


def run_child(args: list[str], home: Path | str) -> dict:
    """Run `python -P *args` in a new process of HOME `home` (`child_env`); return what
    it handed to `print_result`."""
    done = subprocess.run([sys.executable, "-P", *args], env=child_env(home), capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        raise ChildFailed(f"{args}: child failed (exit {done.returncode})\n{done.stdout}\n{done.stderr[-4000:]}")
    return json.loads(lines[-1].removeprefix("RESULT "))


def warm_seconds(fn, repeats: int) -> list[float]:
    """Wall seconds of `repeats` calls of `fn` after a first, untimed one (which compiles)."""
    fn()
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        seconds.append(time.perf_counter() - start)
    return seconds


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
            try:
                cold = run_child([script, "--child", name], tmp)
                warm = run_child([script, "--child", name], tmp)
            except ChildFailed as failed:
                sys.exit(str(failed))
        _report(name, figure=figures[name], cold=cold, warm=warm)

