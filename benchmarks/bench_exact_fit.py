"""How far from the fit of its well-conditioned form `UnitLevel.eblup` puts a design
whose columns float64 tells apart only with an orthogonal factorization: cubics and
quartics in the year, an offset and its square, a covariate offset by 1e12, x beside
x + 2^-30 z and x + 2^-40 z, and without an intercept a full set of region dummies or
the caller's own column of ones beside x + 1e8 or 1e10. The reference is the same model
in reparametrized columns (t = year - centre and its powers; x, x^2; x, z; the
intercept with all dummies but one). Every value is exact in float64, so the two
designs are one model to the bit.

Prints, per design and MSE (analytical, bootstrap of 20), the largest difference of
the predictions in units of the reference's smallest RMSE, the MSEs (relative), sigma_u
(relative) and the log-likelihood (the restricted likelihood differs by log |det T|
where the change of columns T does not keep volumes: 20.8 for 2^-30 z), or the
refusal's title. 30 areas of 15 units, a census of 60 units per area.

    python -P benchmarks/bench_exact_fit.py [design ...]
"""

import logging
import sys

import numpy as np
import polars as pl

from orvo import ModelError
from orvo_sae import UnitLevel


def _columns(rng, area, waves):
    x = np.round(rng.normal(size=area.size) * 64) / 64
    z = rng.integers(-3, 4, area.size).astype(float)
    t = rng.choice(waves, area.size).astype(float)
    region = area % 3
    return {"area": area, "x": x, "z": z, "t": t, "t2": t**2, "t3": t**3, "t4": t**4,
            "r0": (region == 0) * 1.0, "r1": (region == 1) * 1.0, "r2": (region == 2) * 1.0,
            "one": np.ones(area.size), "x6": x + 1e6, "x62": (x + 1e6) ** 2, "x2": x**2, "x8": x + 1e8,
            "x10": x + 1e10, "x12": x + 1e12, "xz30": x + 2.0**-30 * z, "xz40": x + 2.0**-40 * z}


def _survey(centre, waves, seed=1, areas=30, units=15, census_units=60):
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(areas), units)
    sample = _columns(rng, area, waves)
    t = sample["t"]
    y = (5 + 0.8 * sample["x"] + 0.3 * sample["z"] + 0.3 * t + 0.05 * t**2 + 0.01 * t**3 + 0.3 * sample["r1"]
         + rng.normal(0, 0.4, areas)[area] + rng.normal(0, 1, area.size))
    census = _columns(rng, np.repeat(np.arange(areas), census_units), waves)

    def with_years(frame):
        return pl.DataFrame(frame).with_columns(((pl.col("t") + centre) ** k).alias(f"year{k}") for k in range(1, 5))

    return with_years(sample).with_columns(y=y), with_years(census)


_FIVE, _TWELVE, _THIRTY_SIX = (2020, np.arange(-2, 3)), (2016.5, np.arange(-5.5, 6.5)), (2007.5, np.arange(-17.5, 18.5))
# design: (waves, the caller's covariates and intercept, the well-conditioned form's)
DESIGNS = {
    "cubic 2018-2022": (_FIVE, ["x", "year1", "year2", "year3"], True, ["x", "t", "t2", "t3"], True),
    "cubic 2011-2022": (_TWELVE, ["x", "year1", "year2", "year3"], True, ["x", "t", "t2", "t3"], True),
    "quartic 1990-2025": (_THIRTY_SIX, ["x", "year1", "year2", "year3", "year4"], True,
                          ["x", "t", "t2", "t3", "t4"], True),
    "quartic 2018-2022": (_FIVE, ["x", "year1", "year2", "year3", "year4"], True, ["x", "t", "t2", "t3", "t4"], True),
    "x + 1e6 and its square": (_FIVE, ["x6", "x62"], True, ["x", "x2"], True),
    "no intercept, dummies, x + 1e6, year, year^2": (_FIVE, ["r0", "r1", "r2", "x6", "year1", "year2"], False,
                                                     ["r1", "r2", "x", "t", "t2"], True),
    "no intercept, ones, x + 1e8": (_FIVE, ["one", "x8"], False, ["x"], True),
    "no intercept, ones, x + 1e10": (_FIVE, ["one", "x10"], False, ["x"], True),
    "no intercept, dummies, year, year^2": (_FIVE, ["r0", "r1", "r2", "year1", "year2"], False,
                                            ["r1", "r2", "t", "t2"], True),
    "x and x + 2^-30 z": (_FIVE, ["x", "xz30"], True, ["x", "z"], True),
    "x and x + 2^-40 z": (_FIVE, ["x", "xz40"], True, ["x", "z"], True),
    "x + 1e12 and z": (_FIVE, ["x12", "z"], True, ["x", "z"], True),
}


def _rows(result, field):
    return np.array([getattr(p, field) for p in sorted(result.prediction, key=lambda p: str(p.area))])


def compare(name, mse):
    (centre, waves), x, intercept, base_x, base_intercept = DESIGNS[name]
    sample, census = _survey(centre, waves)
    options = dict(area="area", pop_data=census, mse=mse, n_reps=20, rstate=3)
    base = UnitLevel(sample).eblup("y", x=base_x, intercept=base_intercept, **options)
    try:
        other = UnitLevel(sample).eblup("y", x=x, intercept=intercept, **options)
    except ModelError as error:
        return f"refused: {error.title}"
    rmse = np.sqrt(_rows(base, "mse")).min()
    predictions = np.max(np.abs(_rows(other, "pred") - _rows(base, "pred"))) / rmse
    mses = np.max(np.abs(_rows(other, "mse") / _rows(base, "mse") - 1))
    sigma_u = abs(other.stats.sigma_u / base.stats.sigma_u - 1)
    likelihood = other.stats.log_likelihood - base.stats.log_likelihood
    return (f"predictions {predictions:.1e} RMSE, MSEs {mses:.1e}, sigma_u {sigma_u:.1e}, "
            f"log-likelihood {likelihood:+.2e}")


def main():
    logging.disable(logging.WARNING)
    for name in sys.argv[1:] or DESIGNS:
        for mse in ("analytical", "bootstrap"):
            print(f"{name:46s} {mse:10s} {compare(name, mse)}", flush=True)


if __name__ == "__main__":
    main()
