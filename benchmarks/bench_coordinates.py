"""How far apart the unit-level roads put one model given in two coordinates of its
covariates. Prints, per road and design, the largest differences between the two fits:
sigma_u (relative), the coefficient of year mapped from the other coordinates, the
predictions (in units of the RMSE for the EBLUP; relative for the EBP's mean, absolute
for its headcount) and the MSEs (relative). Every value is exact in float64, so the two
designs are the same model to the bit.

- EBLUP: 30 areas of 20 units pooled over 2018-2022, x, year, year^2 against x, t, t^2
  (t = year - 2020), analytical MSE and a bootstrap of 30 replicates;
- EBP: 20 areas of 25 units pooled over 7 or 21 years around 2015, year, year^2 against
  t, t^2, and a covariate offset by 1e6 with a spread of about 1 against the same less
  1e6; log and Box-Cox, 50 draws, no bootstrap or 10 replicates.

    python -P benchmarks/bench_coordinates.py
"""

import numpy as np
import polars as pl

from orvo_sae import UnitLevel


def _eblup_design(seed=5, m=30, n=20):
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(m), n)
    year = rng.integers(2018, 2023, area.size).astype(float)
    x = rng.normal(size=area.size)
    t = year - 2020
    y = 5 + 0.8 * x + 0.3 * t + 0.05 * t**2 + rng.normal(0, 0.4, m)[area] + rng.normal(0, 1, area.size)
    sample = pl.DataFrame({"area": area, "x": x, "year": year, "year2": year**2, "t": t, "t2": t**2, "y": y})
    pop_area = np.repeat(np.arange(m), 200)
    pop_year = rng.integers(2018, 2023, pop_area.size).astype(float)
    census = pl.DataFrame({"area": pop_area, "x": rng.normal(size=pop_area.size), "year": pop_year,
                           "year2": pop_year**2, "t": pop_year - 2020, "t2": (pop_year - 2020) ** 2})
    return sample, census


def _ebp_design(years, seed=7, m=20, n=25):
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(m), n)
    half = years // 2

    def covariates(size):
        year = rng.integers(2015 - half, 2015 + half + 1, size).astype(float)
        big = 1e6 + rng.normal(size=size)
        return {"x": rng.normal(size=size), "year": year, "year2": year**2, "t": year - 2015,
                "t2": (year - 2015) ** 2, "big": big, "big_less": big - 1e6}

    sample = covariates(area.size)
    log_y = (9 + 0.3 * sample["x"] + 0.02 * sample["t"] - 0.002 * sample["t"] ** 2 + 0.1 * sample["big_less"]
             + rng.normal(0, 0.2, m)[area] + rng.normal(0, 0.5, area.size))
    pop_area = np.repeat(np.arange(m), 500)
    return (pl.DataFrame({"area": area, **sample, "y": np.exp(log_y)}),
            pl.DataFrame({"area": pop_area, **covariates(pop_area.size)}))


def _values(result, field, indicator):
    return np.array([getattr(p, field) for p in result.prediction if p.indicator == indicator])


def _eblup_rows():
    sample, census = _eblup_design()
    for mse in ("analytical", "bootstrap"):
        a, b = (UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, mse=mse, n_reps=30, rstate=1)
                for x in (["x", "year", "year2"], ["x", "t", "t2"]))
        beta_a = {fe.term: fe.est for fe in a.fixed_effects}
        beta_b = {fe.term: fe.est for fe in b.fixed_effects}
        pred_a, pred_b = _values(a, "pred", "Mean"), _values(b, "pred", "Mean")
        mse_a, mse_b = _values(a, "mse", "Mean"), _values(b, "mse", "Mean")
        print(f"EBLUP {mse:10s} year/year2 | sigma_u {abs(a.stats.sigma_u / b.stats.sigma_u - 1):.1e} | "
              f"year coef {beta_a['year']:.6g} against {beta_b['t'] - 4040 * beta_b['t2']:.6g} | "
              f"pred/RMSE {np.max(np.abs(pred_a - pred_b) / np.sqrt(mse_b)):.1e} | "
              f"MSE {np.max(np.abs(mse_a / mse_b - 1)):.1e}")


def _ebp_rows():
    for years in (7, 21):
        sample, census = _ebp_design(years)
        line = float(np.exp(9))
        for transformation, n_reps in (("log", 10), ("boxcox", 0)):
            for name, pair in (("year/year2", (["x", "year", "year2"], ["x", "t", "t2"])),
                               ("offset 1e6", (["x", "big"], ["x", "big_less"]))):
                if name.startswith("offset") and years == 21:
                    continue
                a, b = (UnitLevel(sample).ebp("y", x=x, area="area", pop_data=census, transformation=transformation,
                                              indicators=["mean", "headcount"], threshold=line, n_mc=50,
                                              n_reps=n_reps, rstate=3) for x in pair)
                mean = np.max(np.abs(_values(a, "pred", "Mean") / _values(b, "pred", "Mean") - 1))
                head = np.max(np.abs(_values(a, "pred", "Poverty Headcount") - _values(b, "pred", "Poverty Headcount")))
                text = (f"EBP {transformation:6s} {years:2d} years {name:10s} | "
                        f"sigma_u {abs(a.stats.sigma_u / b.stats.sigma_u - 1):.1e} | mean {mean:.1e} | "
                        f"headcount {head:.1e}")
                if n_reps:
                    mse = max(np.max(np.abs(_values(a, "mse", k) / _values(b, "mse", k) - 1))
                              for k in ("Mean", "Poverty Headcount"))
                    text += f" | MSE {mse:.1e}"
                print(text)


if __name__ == "__main__":
    _eblup_rows()
    _ebp_rows()
