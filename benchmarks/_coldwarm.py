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

Peak resident memory is the child's own `ru_maxrss` (data set-up included).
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


def _child(figure: Figure) -> None:
    fit = figure.setup()
    out = {}
    t0 = time.perf_counter()
    fit()
    out["first"] = time.perf_counter() - t0
    if figure.repeat:
        t0 = time.perf_counter()
        fit()
        out["repeat"] = time.perf_counter() - t0
    out["rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("RESULT " + json.dumps(out), flush=True)


def _run_child(script: str, name: str, home: Path) -> dict:
    env = dict(os.environ, HOME=str(home), JAX_COMPILATION_CACHE_DIR=str(home / ".cache" / "orvo_sae" / "jax_cache"))
    done = subprocess.run(
        [sys.executable, script, "--child", name], env=env, capture_output=True, text=True
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        sys.exit(f"{name}: child failed (exit {done.returncode})\n{done.stdout}\n{done.stderr}")
    return json.loads(lines[-1].removeprefix("RESULT "))


def _report(name: str, figure: Figure, cold: dict, warm: dict) -> None:
    print(f"{name}: cold {cold['first']:.2f} s (new process, empty compile cache)")
    print(f"{name}: warm {warm['first']:.2f} s (new process, compile cache filled)")
    if "repeat" in warm:
        print(f"{name}: repeat {warm['repeat']:.2f} s (second fit in the same process)")
    best = min(warm["first"], warm.get("repeat", warm["first"]))
    if figure.replicates:
        print(f"{name}: {figure.replicates / best:,.0f} replicates/s")
    if figure.unit_draws:
        print(f"{name}: {figure.unit_draws / best:.3g} units x draws/s")
    print(f"{name}: peak RSS {cold['rss_mib']:,.0f} MiB cold, {warm['rss_mib']:,.0f} MiB warm", flush=True)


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
    # The script's own docstring, first paragraph, says what is measured.
    print(" ".join((sys.modules["__main__"].__doc__ or "").split("\n\n")[0].split()))
    print(f"{len(os.sched_getaffinity(0))} cores, Python {sys.version.split()[0]}", flush=True)
    for name in args.figures or figures:
        with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as tmp:
            home = Path(tmp)
            script = os.path.abspath(sys.argv[0])
            cold = _run_child(script, name, home)
            warm = _run_child(script, name, home)
        _report(name, figure=figures[name], cold=cold, warm=warm)


def load_census_module():
    """The generator of the examples' census, shared by path."""
    sys.path.insert(0, str(EXAMPLES))
    import synthetic_census

    return synthetic_census
