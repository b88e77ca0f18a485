"""Fay-Herriot estimates of milk expenditure in 43 small areas.

The milk data (Arora and Lahiri, 1997) hold one row per small area: the direct
estimate `yi` of average expenditure on milk, its sampling variance `var` and the
major area (1 to 4) that the small area belongs to. The model borrows strength
across areas through a major-area effect:

    yi = b0 + b2*[MajorArea=2] + b3*[MajorArea=3] + b4*[MajorArea=4] + u_i + e_i

Run it with:  python examples/fh_milk.py [reml|ml] [analytical|bootstrap]
"""

import sys
from pathlib import Path

import polars as pl
from orvo import Cat

from orvo_sae import AreaLevel

DATA = Path(__file__).resolve().parent / "data" / "milk.csv"


def main(method: str = "reml", mse: str = "analytical") -> None:
    milk = pl.read_csv(DATA)
    model = AreaLevel(milk)
    result = model.fh(
        "yi",
        x=[Cat("MajorArea")],
        area="SmallArea",
        variance="var",
        method=method,
        mse=mse,
        rstate=2024,
    )
    print(result)
    print()
    with pl.Config(tbl_rows=-1):
        print(result.to_polars("predictions"))


if __name__ == "__main__":
    main(*sys.argv[1:3])
