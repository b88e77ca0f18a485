"""The warm-up on the poverty map's data (200,000 households, 100 areas, 2 % sample):
a fit after `warmup()` on the same shapes compiles nothing new.

Three processes: the fits without a warm-up in a fresh compile cache; `warmup()` on the
data and then the same fits in the same process; the fits in a new process whose
compile cache that warm-up filled. For each fit: seconds, executables compiled by XLA
and executables loaded from the persistent compile cache.

    python benchmarks/bench_warmup.py
"""

import json
import os
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import load_census_module, print_header, run_child  # noqa: E402

N_MC, N_REPS_EBLUP, N_REPS_EBP = 100, 1000, 50


def _fits():
    from orvo_sae import Indicator, UnitLevel, warmup

    data = load_census_module().make_census(200_000, 100, n_covariates=4, largest=8_000, unsampled_areas=10)
    sample, census = data.sample, data.census.drop("income")
    common = dict(x=data.covariates, area="area", pop_data=census)
    # The warm-up's default poverty line, so the data and the options match it.
    threshold = 0.6 * float(sample["income"].median())
    ebp = dict(common, threshold=threshold, n_mc=N_MC, n_reps=N_REPS_EBP, rstate=1)
    fits = {
        "eblup analytical": lambda: UnitLevel(sample).eblup("income", **common),
        f"eblup bootstrap B={N_REPS_EBLUP}": lambda: UnitLevel(sample).eblup(
            "income", **common, mse="bootstrap", n_reps=N_REPS_EBLUP, rstate=1
        ),
        f"ebp B={N_REPS_EBP}": lambda: UnitLevel(sample).ebp("income", **ebp),
        # Indicators are compiled into the simulation: another set compiles its own kernels.
        f"ebp B={N_REPS_EBP}, + mean and Gini": lambda: UnitLevel(sample).ebp(
            "income", **ebp, indicators=[Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP,
                                         Indicator.MEAN, Indicator.GINI]
        ),
    }
    warm = dict(y="income", x=data.covariates, area="area", pop_data=census, n_mc=N_MC, verbose=False)
    return fits, lambda: warmup(sample, **warm)


def _child(with_warmup: bool) -> None:
    from jax import monitoring

    events = Counter()
    monitoring.register_event_listener(lambda event, **_: events.update([event]))
    monitoring.register_event_duration_secs_listener(lambda event, duration, **_: events.update([event]))

    fits, warmup = _fits()
    out = {"warmup": warmup() if with_warmup else None, "fits": {}}
    for name, fit in fits.items():
        events.clear()
        t0 = time.perf_counter()
        fit()
        seconds = time.perf_counter() - t0
        executables = events["/jax/core/compile/backend_compile_duration"]
        loaded = events["/jax/compilation_cache/cache_hits"]
        out["fits"][name] = {"seconds": seconds, "compiled": executables - loaded, "loaded": loaded}
    print("RESULT " + json.dumps(out), flush=True)


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        _child(with_warmup=sys.argv[2] == "warmup")
        return
    print_header()
    script = os.path.abspath(__file__)
    with tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as cold_home, \
            tempfile.TemporaryDirectory(prefix="orvo-sae-bench-") as warm_home:
        runs = {
            "new process, empty cache, no warm-up": run_child(script, ["--child", "cold"], Path(cold_home)),
            "after warmup(), same process": run_child(script, ["--child", "warmup"], Path(warm_home)),
            "new process, cache filled by warmup()": run_child(script, ["--child", "after"], Path(warm_home)),
        }
    paths = runs["after warmup(), same process"]["warmup"]
    print(f"warmup(): {sum(paths.values()):.2f} s over {len(paths)} paths ("
          + ", ".join(f"{p} {s:.2f} s" for p, s in paths.items()) + ")")
    for name in runs["after warmup(), same process"]["fits"]:
        for how, run in runs.items():
            fit = run["fits"][name]
            print(f"{name}: {fit['seconds']:.2f} s, {fit['compiled']} compiled, {fit['loaded']} loaded "
                  f"from the cache ({how})")


if __name__ == "__main__":
    main()
