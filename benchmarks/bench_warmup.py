"""The warm-up on the poverty map's data (200,000 households, 100 areas, 2 % sample):
a fit after `warmup()` on the same shapes compiles nothing new.

Each fit runs three times: without a warm-up, in a new process on an empty compile
cache; after `warmup()` on the data in the same process; in a new process whose compile
cache a process running only `warmup()` filled. For each: seconds, executables that XLA
compiled and executables loaded from the persistent compile cache.

    python -P benchmarks/bench_warmup.py
"""

import os
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import print_header, print_result, run_child  # noqa: E402
from _workloads import make_census  # noqa: E402

N_MC = 100
WARM_REPS = 100  # the warm-up's own bootstrap replicates


def _fits():
    from orvo_sae import Indicator, UnitLevel, warmup

    data = make_census(200_000, 100, n_covariates=4, largest=8_000, unsampled_areas=10)
    sample, census = data.sample, data.census.drop("income")
    common = dict(x=data.covariates, area="area", pop_data=census)
    # The warm-up's default poverty line, so the data and the options match it.
    threshold = 0.6 * float(sample["income"].median())
    ebp = dict(common, threshold=threshold, n_mc=N_MC, rstate=1)

    def eblup_boot(n_reps):
        return lambda: UnitLevel(sample).eblup("income", **common, mse="bootstrap", n_reps=n_reps, rstate=1)

    def ebp_fit(n_reps, **more):
        return lambda: UnitLevel(sample).ebp("income", **ebp, n_reps=n_reps, **more)

    fits = {
        "eblup analytical": lambda: UnitLevel(sample).eblup("income", **common),
        f"eblup bootstrap B={WARM_REPS}": eblup_boot(WARM_REPS),
        "eblup bootstrap B=1000": eblup_boot(1000),
        f"ebp B={WARM_REPS}": ebp_fit(WARM_REPS),
        "ebp B=50": ebp_fit(50),
        # The poverty map's fit: indicators are compiled into the simulation, so another set
        # compiles its own kernels.
        "ebp B=50, + mean and Gini": ebp_fit(50, indicators=[Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP,
                                                             Indicator.MEAN, Indicator.GINI]),
    }
    warm = dict(y="income", x=data.covariates, area="area", pop_data=census, n_mc=N_MC, verbose=False)
    return fits, lambda: warmup(sample, **warm)


def _child(steps: str) -> None:
    """Run the warm-up ("warmup"), the fits ("fits") or both, and report the seconds
    and the executables compiled and loaded by each fit."""
    from jax import monitoring

    events = Counter()
    monitoring.register_event_listener(lambda event, **_: events.update([event]))
    monitoring.register_event_duration_secs_listener(lambda event, duration, **_: events.update([event]))

    fits, warmup = _fits()
    out = {"warmup": warmup() if "warmup" in steps else None, "fits": {}}
    for name, fit in fits.items() if "fits" in steps else ():
        events.clear()
        t0 = time.perf_counter()
        fit()
        seconds = time.perf_counter() - t0
        executables = events["/jax/core/compile/backend_compile_duration"]
        loaded = events["/jax/compilation_cache/cache_hits"]
        out["fits"][name] = {"seconds": seconds, "compiled": executables - loaded, "loaded": loaded}
    print_result(out)


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        _child(sys.argv[2])
        return
    print_header()
    script = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as tmp:
        homes = [Path(tmp) / name for name in ("cold", "same", "later")]
        runs = {
            "no warm-up, new process, empty cache": run_child([script, "--child", "fits"], homes[0]),
            "after warmup() in the same process": run_child([script, "--child", "warmup+fits"], homes[1]),
        }
        run_child([script, "--child", "warmup"], homes[2])
        runs["new process on the cache of a warmup() process"] = run_child([script, "--child", "fits"], homes[2])
    paths = runs["after warmup() in the same process"]["warmup"]
    print(f"warmup(): {sum(paths.values()):.2f} s over {len(paths)} paths ("
          + ", ".join(f"{p} {s:.2f} s" for p, s in paths.items()) + ")")
    for name in runs["after warmup() in the same process"]["fits"]:
        for how, run in runs.items():
            fit = run["fits"][name]
            print(f"{name}: {fit['seconds']:.2f} s, {fit['compiled']} compiled, {fit['loaded']} loaded ({how})")


if __name__ == "__main__":
    main()
