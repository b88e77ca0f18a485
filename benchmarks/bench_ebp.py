"""EBP on the synthetic household census: 500,000 households in 200 areas of skewed
sizes (largest 20,000), a 2 % sample (about 10,000), 10 covariates, Box-Cox
transformation, n_mc=200, indicators headcount, gap, mean, Gini and quintile share
ratio. Point estimates alone (n_reps=0) and with the bootstrap MSE (n_reps=50).

    python -P benchmarks/bench_ebp.py [figure ...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import Figure, main  # noqa: E402
from _workloads import make_census  # noqa: E402

N_UNITS, N_AREAS, LARGEST, N_COVARIATES = 500_000, 200, 20_000, 10
N_MC, N_REPS = 200, 50
INDICATORS = ("Poverty Headcount", "Poverty Gap", "Mean", "Gini", "QSR")


def _ebp_fit(n_reps):
    def setup():
        from orvo_sae import UnitLevel

        data = make_census(N_UNITS, N_AREAS, n_covariates=N_COVARIATES, largest=LARGEST)
        census = data.census.drop("income")
        threshold = 0.6 * data.sample["income"].median()
        spec = dict(x=data.covariates, area="area", pop_data=census, indicators=INDICATORS,
                    threshold=threshold, n_mc=N_MC, n_reps=n_reps, rstate=1)
        return lambda: UnitLevel(data.sample).ebp("income", **spec)

    return setup


FIGURES = {
    "ebp point": Figure(_ebp_fit(0), unit_draws=N_UNITS * N_MC),
    # Each replicate simulates the census n_mc times, as the point estimate does.
    f"ebp bootstrap B={N_REPS}": Figure(
        _ebp_fit(N_REPS), replicates=N_REPS, unit_draws=N_UNITS * N_MC * (1 + N_REPS), repeat=False
    ),
}

if __name__ == "__main__":
    main(FIGURES)
