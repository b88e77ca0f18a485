"""Fay-Herriot fit of the milk data (43 areas): Prasad-Rao MSE and bootstrap MSE (B=1000).

    python -P benchmarks/bench_fh.py [figure ...]
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import Figure, main  # noqa: E402
from _workloads import MILK  # noqa: E402

N_REPS = 1000


def _milk_fit(mse):
    def setup():
        import polars as pl
        from orvo import Cat

        from orvo_sae import AreaLevel

        milk = pl.read_csv(MILK)
        spec = dict(x=[Cat("MajorArea")], area="SmallArea", variance="var", mse=mse, n_reps=N_REPS, rstate=1)
        return lambda: AreaLevel(milk).fh("yi", **spec)

    return setup


FIGURES = {
    "fh prasad-rao": Figure(_milk_fit("analytical")),
    f"fh bootstrap B={N_REPS}": Figure(_milk_fit("bootstrap"), replicates=N_REPS),
}

if __name__ == "__main__":
    main(FIGURES)
