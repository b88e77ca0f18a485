"""One model, one answer: covariates given in other coordinates of the same columns (an
offset, a change of units, a polynomial in a shifted variable) give every unit-level
road the same variance components, predictions and MSEs, and coefficients that map
onto each other exactly. Every value below is exact in float64, so the two designs are
the same model to the bit; what differs is only how ill-conditioned the caller's
columns are (year beside year squared, a covariate near 1e6)."""

import numpy as np
import polars as pl
import pytest
from oracles import DenseNestedError
from test_unit_inputs import _rows

from orvo_sae import UnitLevel

_AREAS, _UNITS, _CENSUS_UNITS = 24, 12, 40
_N_MC = 20


def _frame(rng, units_per_area, with_outcome):
    area = np.repeat(np.arange(_AREAS), units_per_area)
    # Multiples of 1/64 within a few units: exact after adding 1e6 or multiplying by 1000.
    x = np.round(rng.normal(size=area.size) * 64) / 64
    t = rng.integers(-3, 4, area.size).astype(np.float64)
    frame = pl.DataFrame({
        "area": area, "x": x, "t": t, "t2": t**2, "x_offset": x + 1e6, "x_milli": 1000 * x,
        "year": t + 2020, "year2": (t + 2020) ** 2,
    })
    if with_outcome:
        log_y = (9.0 + 0.3 * x + 0.05 * t - 0.02 * t**2 + rng.normal(0, 0.2, _AREAS)[area]
                 + rng.normal(0, 0.5, area.size))
        frame = frame.with_columns(y=np.exp(log_y))
    return frame


@pytest.fixture(scope="module")
def survey():
    rng = np.random.default_rng(48)
    return _frame(rng, _UNITS, True), _frame(rng, _CENSUS_UNITS, False)


def _shift_polynomial():
    # year = t + 2020 and year^2 = t^2 + 4040 t + 2020^2: [1, x, year, year2] = [1, x, t, t2] T.
    T = np.eye(4)
    T[0, 2], T[0, 3], T[2, 3] = 2020.0, 2020.0**2, 4040.0
    return T


# (base covariates, the same columns in other coordinates, T with X_other = X_base T, so
# that beta_base = T beta_other).
CASES = {
    "offset": (["x", "t"], ["x_offset", "t"], np.array([[1.0, 1e6, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])),
    "scale": (["x", "t"], ["x_milli", "t"], np.diag([1.0, 1000.0, 1.0])),
    "shifted-polynomial": (["x", "t", "t2"], ["x", "year", "year2"], _shift_polynomial()),
}

# Each road with the tolerances the same model must meet: predictions to float64's
# rounding on the EBLUP's roads; on the EBP's, to the simulation's float32 rounding of
# x'beta (a mean to a few float32 units, a headcount to one unit in one draw).
ROADS = {
    "eblup-analytical": ("eblup", dict(mse="analytical")),
    "eblup-bootstrap": ("eblup", dict(mse="bootstrap", n_reps=8, rstate=5)),
    "ebp-log-bootstrap": ("ebp", dict(transformation="log", n_reps=4)),
    "ebp-boxcox": ("ebp", dict(transformation="boxcox", n_reps=0)),
}


def _fit(road, survey, x):
    sample, census = survey
    kind, options = ROADS[road]
    if kind == "eblup":
        return UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, **options)
    return UnitLevel(sample).ebp("y", x=x, area="area", pop_data=census, indicators=["mean", "headcount"],
                                 threshold=8000.0, n_mc=_N_MC, rstate=11, **options)


def _by_indicator(result, field):
    values = {}
    for p in result.prediction:
        values.setdefault(p.indicator, []).append(getattr(p, field))
    return {k: np.array(v) for k, v in values.items()}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", CASES)
def test_the_same_columns_in_other_coordinates_give_the_same_fit(survey, case, road):
    base_x, other_x, T = CASES[case]
    base, other = _fit(road, survey, base_x), _fit(road, survey, other_x)

    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    assert other.stats.sigma_e == pytest.approx(base.stats.sigma_e, rel=1e-9)
    if road == "ebp-boxcox":
        assert other.stats.boxcox_param == pytest.approx(base.stats.boxcox_param, rel=1e-9)

    beta_base = np.array([fe.est for fe in base.fixed_effects])
    beta_other = np.array([fe.est for fe in other.fixed_effects])
    # T beta cancels in its intercept row: compared to the rounding of its terms.
    np.testing.assert_array_less(np.abs(beta_base - T @ beta_other), 1e-9 * (np.abs(T) @ np.abs(beta_other)))
    # Columns that T keeps apart keep their standard errors, scaled as their columns.
    alone = np.count_nonzero(T, axis=1) == 1
    se_base = np.array([fe.se for fe in base.fixed_effects])
    se_other = np.array([fe.se for fe in other.fixed_effects])
    np.testing.assert_allclose(se_base[alone], (np.abs(T) @ se_other)[alone], rtol=1e-8)

    if road.startswith("eblup"):
        mse = _rows(base, "mse")
        np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-8 * np.sqrt(mse).min())
        np.testing.assert_allclose(_rows(other, "mse"), mse, rtol=1e-7)
        return
    pred_base, pred_other = _by_indicator(base, "pred"), _by_indicator(other, "pred")
    np.testing.assert_allclose(pred_other["Mean"], pred_base["Mean"], rtol=1e-6)
    np.testing.assert_allclose(pred_other["Poverty Headcount"], pred_base["Poverty Headcount"], rtol=0,
                               atol=1.0 / (_CENSUS_UNITS * _N_MC))
    if road == "ebp-log-bootstrap":
        mse_base, mse_other = _by_indicator(base, "mse"), _by_indicator(other, "mse")
        np.testing.assert_allclose(mse_other["Mean"], mse_base["Mean"], rtol=1e-4)
        np.testing.assert_allclose(mse_other["Poverty Headcount"], mse_base["Poverty Headcount"], rtol=0,
                                   atol=1e-3 * mse_base["Poverty Headcount"].max())


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
def test_a_change_of_units_without_an_intercept_gives_the_same_fit(survey, mse):
    # Without an intercept an offset is another model; a change of units is not.
    sample, census = survey
    options = dict(area="area", pop_data=census, intercept=False, mse=mse, n_reps=8, rstate=5)
    base = UnitLevel(sample).eblup("y", x=["x", "t", "t2"], **options)
    other = UnitLevel(sample).eblup("y", x=["x_milli", "t", "t2"], **options)
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    beta_base = np.array([fe.est for fe in base.fixed_effects])
    beta_other = np.array([fe.est for fe in other.fixed_effects])
    np.testing.assert_allclose(beta_base, [1000.0, 1.0, 1.0] * beta_other, rtol=1e-9)
    mse_base = _rows(base, "mse")
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-8 * np.sqrt(mse_base).min())
    np.testing.assert_allclose(_rows(other, "mse"), mse_base, rtol=1e-7)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_year_and_its_square_in_unequal_areas_give_the_dense_optimum(method):
    # The dense likelihood on x, t, t^2, whose normal equations are well conditioned, is
    # the reference; x, year, year^2 is the same model in coordinates a fit on the raw
    # columns would ridge, with areas of 2 to 40 units.
    rng = np.random.default_rng(7)
    sizes = rng.integers(2, 41, 30)
    area = np.repeat(np.arange(sizes.size), sizes)
    x = np.round(rng.normal(size=area.size) * 64) / 64
    t = rng.integers(-2, 3, area.size).astype(np.float64)
    y = 5 + 0.8 * x + 0.3 * t + 0.05 * t**2 + rng.normal(0, 0.4, sizes.size)[area] + rng.normal(0, 1, area.size)
    sample = pl.DataFrame({"area": area, "x": x, "year": t + 2020, "year2": (t + 2020) ** 2, "y": y})
    dense = DenseNestedError(np.column_stack([np.ones_like(x), x, t, t**2]), y, area)
    sigma_e, sigma_u, beta = dense.optimum(method)

    result = UnitLevel(sample).eblup("y", x=["x", "year", "year2"], area="area", pop_data=sample.drop("y"),
                                     method=method)
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    assert result.stats.sigma_e == pytest.approx(sigma_e, rel=1e-6)
    # T has determinant 1: the restricted likelihood is the same in both coordinates.
    assert result.stats.log_likelihood == pytest.approx(dense.log_likelihood(sigma_e, sigma_u, method), abs=1e-6)
    # beta in year's coordinates from t's: T^-1 of the shift, exact in float64.
    T = _shift_polynomial()
    expected = np.linalg.solve(T, beta)
    fitted = np.array([fe.est for fe in result.fixed_effects])
    np.testing.assert_array_less(np.abs(fitted - expected), 1e-6 * (np.abs(np.linalg.inv(T)) @ np.abs(beta)))


@pytest.mark.parametrize("road", ["eblup-bootstrap", "ebp-log-bootstrap"])
@pytest.mark.parametrize("exponent", [500, 990, -990])
def test_a_covariate_near_the_limits_of_float64_gives_the_fit_at_order_one(survey, road, exponent):
    # A power of two changes no digit of x; its deviations squared would leave float64's
    # range, and in the simulation's float32 x itself would.
    sample, census = survey
    scale = 2.0**exponent
    far = [frame.with_columns(pl.col("x") * scale) for frame in (sample, census)]
    base, other = _fit(road, survey, ["x", "t"]), _fit(road, far, ["x", "t"])
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-12)
    for field in ("est", "se"):
        values = [np.array([getattr(fe, field) for fe in fit.fixed_effects]) for fit in (base, other)]
        np.testing.assert_allclose(values[1] * [1.0, scale, 1.0], values[0], rtol=1e-12)
    for field in ("pred", "mse"):
        np.testing.assert_allclose(_rows(other, field), _rows(base, field), rtol=1e-12)
