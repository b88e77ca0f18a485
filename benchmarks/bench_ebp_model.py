"""UnitLevel.ebp end to end on the census layout of the kernel benchmarks, a poverty line
given as a function of the outcome.

500,000 units in 200 areas of skewed sizes (largest 20,000, the sizes of
bench_ebp_bootstrap.py), 10 standard normal covariates, a 2 % Bernoulli sample,
log-normal incomes, the default transformation (Box-Cox, parameter estimated), the
default indicators plus mean, Gini and quintile share ratio, n_mc=200; without MSE
(n_reps=0) and with a bootstrap of 50 replicates.

    python -P benchmarks/bench_ebp_model.py [figure ...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import Figure, main  # noqa: E402
from _workloads import skewed_sizes  # noqa: E402

N_AREAS, N_UNITS, LARGEST, P, SAMPLE_RATE, N_MC = 200, 500_000, 20_000, 10, 0.02, 200
INDICATORS = ["Poverty Headcount", "Poverty Gap", "Mean", "Gini Coefficient", "Quintile Share Ratio"]


def _data():
    import numpy as np
    import polars as pl

    rng = np.random.default_rng(2024)
    sizes = skewed_sizes(rng, N_UNITS, N_AREAS, LARGEST)
    area = np.repeat(np.arange(N_AREAS), sizes)
    X = rng.normal(size=(area.size, P))
    beta = rng.normal(0.0, 0.15, P)
    log_y = 9.0 + X @ beta + rng.normal(0.0, 0.3, N_AREAS)[area] + rng.normal(0.0, 0.6, area.size)
    cols = {f"x{j}": X[:, j] for j in range(P)}
    pop = pl.DataFrame({"area": area, **cols})
    sampled = rng.random(area.size) < SAMPLE_RATE
    smp = pl.DataFrame({"area": area[sampled], **{k: v[sampled] for k, v in cols.items()}, "y": np.exp(log_y[sampled])})
    return smp, pop


def _ebp_fit(n_reps):
    def setup():
        import numpy as np

        from orvo_sae import UnitLevel

        smp, pop = _data()
        spec = dict(x=[f"x{j}" for j in range(P)], area="area", pop_data=pop, indicators=INDICATORS,
                    threshold=lambda y: 0.6 * float(np.median(y)), n_mc=N_MC, n_reps=n_reps, rstate=1)
        return lambda: UnitLevel(smp).ebp("y", **spec)

    return setup


FIGURES = {
    f"ebp n_mc={N_MC} n_reps=0": Figure(_ebp_fit(0)),
    f"ebp n_mc={N_MC} n_reps=50": Figure(_ebp_fit(50)),
}

if __name__ == "__main__":
    main(FIGURES)
