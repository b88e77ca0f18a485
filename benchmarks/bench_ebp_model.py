"""UnitLevel.ebp end to end on a synthetic census with skewed area sizes.

500,000 units in 200 areas (largest 20,000), 10 covariates, a sample of about 2%,
log-normal incomes, the default transformation (Box-Cox, parameter estimated), the
default indicators plus mean, Gini and quintile share ratio, n_mc=200; once without
MSE (n_reps=0) and once with a bootstrap of 50 replicates.

Each case runs in a fresh process whose HOME and compilation cache are an empty
temporary folder: the first call is the cold time, a second call in the same
process the warm time (compiled in memory); a second process on the now filled
cache gives the time a new session would see. Prints one line per figure.

    python benchmarks/bench_ebp_model.py          # against the installed package
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

N_AREAS, N_UNITS, LARGEST, P, SAMPLE_RATE, N_MC = 200, 500_000, 20_000, 10, 0.02, 200
INDICATORS = ["Poverty Headcount", "Poverty Gap", "Mean", "Gini Coefficient", "Quintile Share Ratio"]


def _data():
    import numpy as np
    import polars as pl

    # The census layout of the bootstrap benchmark (same area count, units and largest area).
    from bench_ebp_bootstrap import _area_sizes

    rng = np.random.default_rng(2024)
    sizes = _area_sizes(rng)
    area = np.repeat(np.arange(N_AREAS), sizes)
    X = rng.normal(size=(area.size, P))
    beta = rng.normal(0.0, 0.15, P)
    log_y = 9.0 + X @ beta + rng.normal(0.0, 0.3, N_AREAS)[area] + rng.normal(0.0, 0.6, area.size)
    cols = {f"x{j}": X[:, j] for j in range(P)}
    pop = pl.DataFrame({"area": area, **cols})
    sampled = rng.random(area.size) < SAMPLE_RATE
    smp = pl.DataFrame({"area": area[sampled], **{k: v[sampled] for k, v in cols.items()}, "y": np.exp(log_y[sampled])})
    return smp, pop


def _child(n_reps, calls):
    import numpy as np

    from orvo_sae import UnitLevel

    smp, pop = _data()
    model = UnitLevel(smp)

    def fit():
        start = time.perf_counter()
        model.ebp(
            "y", x=[f"x{j}" for j in range(P)], area="area", pop_data=pop, indicators=INDICATORS,
            threshold=lambda y: 0.6 * float(np.median(y)), n_mc=N_MC, n_reps=n_reps, rstate=1,
        )
        return time.perf_counter() - start

    seconds = [fit() for _ in range(calls)]
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib,
                      "sample": smp.height, "sampled_areas": smp["area"].n_unique()}))


def _run(n_reps, calls, home):
    env = dict(os.environ, HOME=home, JAX_COMPILATION_CACHE_DIR=os.path.join(home, "jax_cache"))
    done = subprocess.run([sys.executable, __file__, "--child", str(n_reps), str(calls)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    for n_reps in (0, 50):
        label = f"ebp n_mc={N_MC} n_reps={n_reps}"
        with tempfile.TemporaryDirectory() as home:
            cold = _run(n_reps, 2, home)
            cached = _run(n_reps, 1, home)
        print(f"{label}: sample {cold['sample']} units in {cold['sampled_areas']} of {N_AREAS} areas, "
              f"census {N_UNITS} units, {P} covariates")
        print(f"{label}: cold (empty compile cache) {cold['seconds'][0]:.1f} s")
        print(f"{label}: warm (same process) {cold['seconds'][1]:.1f} s")
        print(f"{label}: new process on a filled compile cache {cached['seconds'][0]:.1f} s")
        print(f"{label}: peak resident memory {max(cold['peak_mib'], cached['peak_mib']):.0f} MiB")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        _child(int(sys.argv[2]), int(sys.argv[3]))
    else:
        main()
