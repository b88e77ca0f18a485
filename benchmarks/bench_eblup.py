"""Unit-level EBLUP on the synthetic household census: 50,000 households in 50 areas,
a 2 % sample (about 1,000 households), 4 covariates. Analytical MSE and bootstrap MSE
(B=1000).

    python -P benchmarks/bench_eblup.py [figure ...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import Figure, main  # noqa: E402
from _workloads import make_census  # noqa: E402

N_UNITS, N_AREAS, N_REPS = 50_000, 50, 1000


def _eblup_fit(mse):
    def setup():
        from orvo_sae import UnitLevel

        data = make_census(N_UNITS, N_AREAS)
        census = data.census.drop("income")
        spec = dict(x=data.covariates, area="area", pop_data=census, mse=mse, n_reps=N_REPS, rstate=1)
        return lambda: UnitLevel(data.sample).eblup("income", **spec)

    return setup


FIGURES = {
    "eblup analytical": Figure(_eblup_fit("analytical")),
    f"eblup bootstrap B={N_REPS}": Figure(_eblup_fit("bootstrap"), replicates=N_REPS),
}

if __name__ == "__main__":
    main(FIGURES)
