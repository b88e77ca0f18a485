"""One model, one answer: covariates given in other coordinates of the same columns (an
offset, a change of units, a polynomial in a shifted variable) give every unit-level
road the same variance components, predictions and MSEs, and coefficients that map
onto each other exactly. Every value below is exact in float64, so the two designs are
the same model to the bit; what differs is only how ill-conditioned the caller's
columns are (year beside year squared, a covariate near 1e6)."""

import warnings
from math import comb

import msgspec
import numpy as np
import polars as pl
import pytest
from oracles import DenseNestedError
from test_unit_inputs import _rows

from orvo import ModelError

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


# --- designs that only an orthogonal factorization tells apart ----------------------------

_WAVES = {"2018-2022": (2020.0, np.arange(-2.0, 3.0)), "2011-2022": (2016.5, np.arange(-5.5, 6.5)),
          "1990-2025": (2007.5, np.arange(-17.5, 18.5))}


def _columns(rng, area, centre, waves):
    """Covariates whose every value is exact in float64: x in 64ths, z and t small integers
    (halves for the 2011-2022 waves), years and their powers, region dummies."""
    x = np.round(rng.normal(size=area.size) * 64) / 64
    z = rng.integers(-3, 4, area.size).astype(np.float64)
    t = rng.choice(waves, area.size)
    region = area % 3
    columns = {"area": area, "x": x, "z": z, "x2": x**2, "one": np.ones(area.size),
               "x+1e6": x + 1e6, "(x+1e6)^2": (x + 1e6) ** 2, "x+1e8": x + 1e8, "x+1e10": x + 1e10,
               "x+1e12": x + 1e12, "x+2^-30z": x + 2.0**-30 * z}
    columns.update({f"r{r}": (region == r).astype(np.float64) for r in range(3)})
    columns.update({"t": t, **{f"t{k}": t**k for k in range(2, 5)}})
    columns.update({"year": t + centre, **{f"year{k}": (t + centre) ** k for k in range(2, 5)}})
    return columns


def _exact_survey(waves, seed=1, areas=30, units=15, census_units=60):
    rng = np.random.default_rng(seed)
    area = np.repeat(np.arange(areas), units)
    sample = _columns(rng, area, *_WAVES[waves])
    t = sample["t"]
    y = (5 + 0.8 * sample["x"] + 0.3 * sample["z"] + 0.3 * t + 0.05 * t**2 + 0.01 * t**3 + 0.3 * sample["r1"]
         + rng.normal(0, 0.4, areas)[area] + rng.normal(0, 1, area.size))
    census = _columns(rng, np.repeat(np.arange(areas), census_units), *_WAVES[waves])
    return pl.DataFrame(sample).with_columns(y=y), pl.DataFrame(census)


@pytest.fixture(scope="module")
def exact_surveys():
    return {waves: _exact_survey(waves) for waves in _WAVES}


# (waves, the caller's covariates and intercept, the same model in well-conditioned columns)
ILL_CONDITIONED = {
    "cubic-2018-2022": ("2018-2022", ["x", "year", "year2", "year3"], True, ["x", "t", "t2", "t3"], True),
    "cubic-2011-2022": ("2011-2022", ["x", "year", "year2", "year3"], True, ["x", "t", "t2", "t3"], True),
    "quartic-1990-2025": ("1990-2025", ["x", "year", "year2", "year3", "year4"], True,
                          ["x", "t", "t2", "t3", "t4"], True),
    "offset-and-its-square": ("2018-2022", ["x+1e6", "(x+1e6)^2"], True, ["x", "x2"], True),
    "offset-1e12": ("2018-2022", ["x+1e12", "z"], True, ["x", "z"], True),
    "exact-pair": ("2018-2022", ["x", "x+2^-30z"], True, ["x", "z"], True),
    "dummies-without-intercept": ("2018-2022", ["r0", "r1", "r2", "x+1e6", "year", "year2"], False,
                                  ["r1", "r2", "x", "t", "t2"], True),
    "dummies-and-year-without-intercept": ("2018-2022", ["r0", "r1", "r2", "year", "year2"], False,
                                           ["r1", "r2", "t", "t2"], True),
    "ones-beside-1e8-without-intercept": ("2018-2022", ["one", "x+1e8"], False, ["x"], True),
    "ones-beside-1e10-without-intercept": ("2018-2022", ["one", "x+1e10"], False, ["x"], True),
}


def _in_base_columns(name, centre):
    """The caller's column `name` as an exact combination of the well-conditioned ones
    ("1" the intercept)."""
    t = {0: "1", 1: "t", **{i: f"t{i}" for i in range(2, 5)}}
    if name.startswith("year"):
        k = int(name[4:] or 1)
        return {t[i]: comb(k, i) * centre ** (k - i) for i in range(k + 1)}
    return {
        "one": {"1": 1.0}, "r0": {"1": 1.0, "r1": -1.0, "r2": -1.0}, "x+1e6": {"x": 1.0, "1": 1e6},
        "(x+1e6)^2": {"x2": 1.0, "x": 2e6, "1": 1e12}, "x+1e8": {"x": 1.0, "1": 1e8},
        "x+1e10": {"x": 1.0, "1": 1e10}, "x+1e12": {"x": 1.0, "1": 1e12}, "x+2^-30z": {"x": 1.0, "z": 2.0**-30},
    }.get(name, {name: 1.0})


def _change_of_columns(x, intercept, base_x, centre):
    """T with [caller's columns] = [1, base columns] T."""
    rows = ["1", *base_x]
    columns = (["1"] if intercept else []) + x
    T = np.zeros((len(rows), len(columns)))
    for j, name in enumerate(columns):
        for base, coefficient in _in_base_columns(name, centre).items():
            T[rows.index(base), j] = coefficient
    return T


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
@pytest.mark.parametrize("case", ILL_CONDITIONED)
def test_ill_conditioned_columns_give_the_fit_of_their_well_conditioned_form(exact_surveys, case, mse):
    waves, x, intercept, base_x, base_intercept = ILL_CONDITIONED[case]
    sample, census = exact_surveys[waves]
    options = dict(area="area", pop_data=census, mse=mse, n_reps=20, rstate=3)
    base = UnitLevel(sample).eblup("y", x=base_x, intercept=base_intercept, **options)
    other = UnitLevel(sample).eblup("y", x=x, intercept=intercept, **options)

    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-6)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-6 * rmse.min())
    np.testing.assert_allclose(_rows(other, "mse"), _rows(base, "mse"), rtol=1e-6 if mse == "analytical" else 1e-5)
    # The caller's coefficients map onto the model's: X_other = X_base T, exactly, so
    # beta_base = T beta_other, to a small part of the coefficients' standard errors
    # beside the rounding of the terms that T beta cancels (the intercept less 1e12 x).
    T = _change_of_columns(x, intercept, base_x, _WAVES[waves][0])
    beta_base = np.array([fe.est for fe in base.fixed_effects])
    beta_other = np.array([fe.est for fe in other.fixed_effects])
    se_base = np.array([fe.se for fe in base.fixed_effects])
    rounding = 4 * np.finfo(np.float64).eps * (np.abs(T) @ np.abs(beta_other))
    np.testing.assert_array_less(np.abs(T @ beta_other - beta_base), 1e-4 * se_base + rounding)


EBP_ILL_CONDITIONED = {
    "log-cubic-2011-2022": ("2011-2022", dict(transformation="log", n_reps=4)),
    "boxcox-cubic-2018-2022": ("2018-2022", dict(transformation="boxcox", n_reps=0)),
}


@pytest.mark.parametrize("case", EBP_ILL_CONDITIONED)
def test_an_ill_conditioned_polynomial_gives_the_ebp_of_its_well_conditioned_form(exact_surveys, case):
    waves, options = EBP_ILL_CONDITIONED[case]
    sample, census = exact_surveys[waves]
    sample = sample.with_columns(income=np.exp(2 + 0.25 * sample["y"]))

    def ebp(x):
        return UnitLevel(sample).ebp("income", x=x, area="area", pop_data=census, indicators=["mean", "headcount"],
                                     threshold=20.0, n_mc=_N_MC, rstate=11, **options)

    base, other = ebp(["x", "t", "t2", "t3"]), ebp(["x", "year", "year2", "year3"])
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-6)
    if options["transformation"] == "boxcox":
        assert other.stats.boxcox_param == pytest.approx(base.stats.boxcox_param, rel=1e-6)
    pred_base, pred_other = _by_indicator(base, "pred"), _by_indicator(other, "pred")
    np.testing.assert_allclose(pred_other["Mean"], pred_base["Mean"], rtol=1e-4)
    np.testing.assert_allclose(pred_other["Poverty Headcount"], pred_base["Poverty Headcount"], rtol=0, atol=1e-3)
    if options["n_reps"]:
        mse_base, mse_other = _by_indicator(base, "mse"), _by_indicator(other, "mse")
        np.testing.assert_allclose(mse_other["Mean"], mse_base["Mean"], rtol=1e-4)


def _pair(survey, step):
    """x and x + step * e: a column that departs from another by `step` of e's spread."""
    sample, census = survey
    return [frame.with_columns(x_near=pl.col("x") + step * pl.col("z")) for frame in (sample, census)]


# The refusal stands at 1e4 units of float64's rounding of the pair's own size (x, z of
# spread about 1 and 2, the part of x_near apart from x about 2 step): 2^-38 is well
# above it, 2^-41 below.
@pytest.mark.parametrize("step", [2.0**-38, 2.0**-34, 1e-7])
def test_a_column_above_the_bound_gives_the_fit_of_the_pair_apart(exact_surveys, step):
    sample, census = _pair(exact_surveys["2018-2022"], step)
    options = dict(area="area", pop_data=census)
    base = UnitLevel(sample).eblup("y", x=["x", "z"], **options)
    near = UnitLevel(sample).eblup("y", x=["x", "x_near"], **options)
    rmse = np.sqrt(_rows(base, "mse"))
    # Exact but for the rounding of the pair's part apart from each other, 1e-4 at the bound.
    tolerance = 1e-6 if step > 1e-9 else 1e-4
    np.testing.assert_allclose(_rows(near, "pred"), _rows(base, "pred"), rtol=0, atol=tolerance * rmse.min())
    assert near.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=tolerance)
    # beta_z = step * beta_near and beta_x = beta_x' + beta_near.
    (_, bx, bz), (_, nx, nn) = ([fe.est for fe in fit.fixed_effects] for fit in (base, near))
    se_z = base.fixed_effects[2].se
    assert abs(step * nn - bz) < tolerance * 10 * se_z


@pytest.mark.parametrize("step", [2.0**-41, 2.0**-43, 2.0**-45])
def test_a_column_below_the_bound_is_refused_naming_it_and_its_partners(exact_surveys, step):
    sample, census = _pair(exact_surveys["2018-2022"], step)
    with pytest.raises(ModelError) as info:
        UnitLevel(sample).eblup("y", x=["x", "x_near"], area="area", pop_data=census)
    assert info.value.title == "Covariate nearly repeats others"
    assert info.value.detail.startswith("Covariate 'x_near' departs from a combination of 'x' and the intercept")
    assert "Centre it (as year - 2020 in place of year" in info.value.detail


@pytest.mark.parametrize("step, refused", [(2.0**-39, False), (2.0**-41, True)], ids=["above", "below"])
def test_the_bound_holds_without_an_intercept_in_unequal_areas_with_a_bootstrap(exact_surveys, step, refused):
    sample, census = _pair(exact_surveys["2018-2022"], step)
    sample = sample.filter(pl.int_range(pl.len()).over("area") < pl.col("area") % 14 + 2)
    options = dict(area="area", pop_data=census, intercept=False, mse="bootstrap", n_reps=10, rstate=1)
    base = UnitLevel(sample).eblup("y", x=["x", "z"], **options)
    if refused:
        with pytest.raises(ModelError, match="Covariate 'x_near' departs from a combination of 'x' on the sample"):
            UnitLevel(sample).eblup("y", x=["x", "x_near"], **options)
        return
    near = UnitLevel(sample).eblup("y", x=["x", "x_near"], **options)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(near, "pred"), _rows(base, "pred"), rtol=0, atol=1e-4 * rmse.min())
    np.testing.assert_allclose(_rows(near, "mse"), _rows(base, "mse"), rtol=1e-3)


@pytest.mark.parametrize("x", [["x", "year", "year2", "year3", "year4"], ["x", "x+2^-40z"]],
                         ids=["quartic-2018-2022", "pair-2^-40"])
def test_a_design_at_the_bound_is_fitted_to_1e4_of_the_rmse_or_refused(exact_surveys, x):
    sample, census = exact_surveys["2018-2022"]
    near = (pl.col("x") + 2.0**-40 * pl.col("z")).alias("x+2^-40z")
    sample, census = (frame.with_columns(near) for frame in (sample, census))
    base_x = ["x", "t", "t2", "t3", "t4"] if "year" in x else ["x", "z"]
    base = UnitLevel(sample).eblup("y", x=base_x, area="area", pop_data=census)
    try:
        other = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census)
    except ModelError as error:
        assert error.title == "Covariate nearly repeats others"
        return
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-4 * rmse.min())


# The caller's columns without an intercept, and the same model's columns for the dense
# reference: the caller's own where they span no constant, else the intercept's form,
# whose normal equations a dense solve takes as they are.
WITHOUT_INTERCEPT = {
    "no-constant": (["x", "t", "t2"], ["x", "t", "t2"]),
    "dummies": (["r0", "r1", "r2", "x+1e6", "t"], ["one", "r1", "r2", "x", "t"]),
    "ones": (["one", "x+1e10"], ["one", "x"]),
}


@pytest.mark.parametrize("sizes", ["equal", "unequal"])
@pytest.mark.parametrize("case", WITHOUT_INTERCEPT)
def test_a_fit_without_an_intercept_gives_the_dense_reference(exact_surveys, case, sizes):
    x, dense_x = WITHOUT_INTERCEPT[case]
    sample, census = exact_surveys["2018-2022"]
    if sizes == "unequal":
        # Areas of 2 to 15 units.
        sample = sample.filter(pl.int_range(pl.len()).over("area") < pl.col("area") % 14 + 2)
    result = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, intercept=False)
    sigma_u, _, _, expected = _dense_eblup(sample, census, dense_x)
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    rmse = np.sqrt(_rows(result, "mse"))
    np.testing.assert_allclose(_rows(result, "pred"), expected, rtol=0, atol=1e-6 * rmse.min())


# Census units, as (area, place in the area), whose region or x is unknown (null in each
# of its columns), or that are in no region (0 in every dummy).
_REGION, _X = ["r0", "r1", "r2"], ["x", "x+1e6", "x+1e12"]
CENSUS_UNKNOWNS = {
    "region": {tuple(_REGION): [(0, 0), (5, 0), (11, 0)]},
    "x": {tuple(_X): [(0, 1), (5, 1), (20, 1)]},
    "region-and-x": {tuple(_REGION): [(0, 0), (5, 0), (7, 2)], tuple(_X): [(0, 1), (5, 0), (7, 2)]},
    "one-dummy": {("r0",): [(3, 0)], ("r2",): [(3, 1), (9, 0)]},
}


def _with_unknowns(census, unknowns, in_no_region=()):
    """The census with the units of `unknowns` null in their columns and those of
    `in_no_region` in no region."""
    place = pl.int_range(pl.len()).over("area")

    def units(listed):
        return pl.any_horizontal(False, *((pl.col("area") == a) & (place == k) for a, k in listed))

    nulls = [pl.when(units(listed)).then(None).otherwise(pl.col(c)).alias(c)
             for columns, listed in unknowns.items() for c in columns]
    none = [pl.when(units(in_no_region)).then(0.0).otherwise(pl.col(c)).alias(c) for c in _REGION]
    return census.with_columns(none).with_columns(nulls)


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
@pytest.mark.parametrize("unknown", ["region", "x", "region-and-x"])
def test_census_unknowns_without_an_intercept_give_the_intercept_form(exact_surveys, unknown, mse):
    # A unit whose region is unknown counts in each covariate's mean over the units
    # where it is known, as with an intercept: not as a unit in no region.
    sample, census = exact_surveys["2018-2022"]
    census = _with_unknowns(census, CENSUS_UNKNOWNS[unknown])
    options = dict(area="area", pop_data=census, drop_nulls=False, mse=mse, n_reps=20, rstate=3)
    base = UnitLevel(sample).eblup("y", x=["r1", "r2", "x+1e12", "t"], intercept=True, **options)
    other = UnitLevel(sample).eblup("y", x=[*_REGION, "x+1e12", "t"], intercept=False, **options)
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-8 * rmse.min())
    np.testing.assert_allclose(_rows(other, "mse"), _rows(base, "mse"), rtol=1e-7)


@pytest.mark.parametrize("in_no_region", [False, True], ids=["", "in-no-region"])
@pytest.mark.parametrize("unknown", CENSUS_UNKNOWNS)
def test_census_unknowns_without_an_intercept_give_the_dense_reference(exact_surveys, unknown, in_no_region):
    # Each covariate's area mean over the units where it is known, whatever else the unit
    # has unknown; units in no region (s = 0 in the census) beside them count as such.
    sample, census = exact_surveys["2018-2022"]
    census = _with_unknowns(census, CENSUS_UNKNOWNS[unknown], [(0, 3), (5, 4), (9, 2)] if in_no_region else ())
    x, base_x = [*_REGION, "x+1e6", "t"], ["r1", "r2", "x", "t"]
    result = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, drop_nulls=False, intercept=False)
    X, y, area = sample.select("one", *base_x).to_numpy(), sample["y"].to_numpy(), sample["area"].to_numpy()
    sigma_e, sigma_u, beta_base = DenseNestedError(X, y, area).optimum("REML")
    # The caller's coefficients of the same model: [1, base] T = the caller's columns.
    beta = np.linalg.solve(_change_of_columns(x, False, base_x, _WAVES["2018-2022"][0]), beta_base)
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    n_i = np.bincount(area)
    gamma = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_i)
    X_pop = census.group_by("area").agg(pl.col(x).mean()).sort("area").select(x).to_numpy()
    X_smp = sample.group_by("area").agg(pl.col(x).mean()).sort("area").select(x).to_numpy()
    y_smp = np.bincount(area, weights=y) / n_i
    expected = X_pop @ beta + gamma * (y_smp - X_smp @ beta)
    rmse = np.sqrt(_rows(result, "mse"))
    np.testing.assert_allclose(_rows(result, "pred"), expected, rtol=0, atol=1e-6 * rmse.min())


@pytest.mark.parametrize("road", ["ebp-log-bootstrap", "ebp-boxcox"])
def test_the_ebp_of_a_shuffled_census_is_the_ebp_of_the_census_in_area_order(survey, road):
    # The simulation reads each area's units as one block: shuffled, the census must be
    # gathered into its areas, whatever order its rows come in. Each unit's draws follow
    # its place within its area, which a stable sort by area keeps.
    sample, census = survey
    shuffled = census.sample(fraction=1.0, shuffle=True, seed=4)
    ordered = shuffled.sort("area", maintain_order=True)
    base, other = _fit(road, (sample, ordered), ["x", "t"]), _fit(road, (sample, shuffled), ["x", "t"])
    pred_base, pred_other = _by_indicator(base, "pred"), _by_indicator(other, "pred")
    np.testing.assert_allclose(pred_other["Mean"], pred_base["Mean"], rtol=1e-6)
    np.testing.assert_allclose(pred_other["Poverty Headcount"], pred_base["Poverty Headcount"], rtol=0,
                               atol=1.0 / (_CENSUS_UNITS * _N_MC))


@pytest.mark.parametrize("road", ["ebp-log-bootstrap", "ebp-boxcox"])
def test_an_offset_of_1e12_gives_the_ebp_its_area_effects_exactly(survey, road):
    # The residuals of the area effects taken in the caller's columns would cancel
    # x * 1e12 against its coefficient to a few 1e-4 of the outcome's scale.
    sample, census = survey
    far = [frame.with_columns(x_far=pl.col("x") + 1e12) for frame in (sample, census)]
    base, other = _fit(road, survey, ["x", "t"]), _fit(road, far, ["x_far", "t"])
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    pred_base, pred_other = _by_indicator(base, "pred"), _by_indicator(other, "pred")
    np.testing.assert_allclose(pred_other["Mean"], pred_base["Mean"], rtol=1e-6)


# The EBLUP's MSEs are on the square of the outcome's scale, in float64; the EBP
# simulates the outcome itself in float32.
OUTCOME_BEYOND = {
    "eblup-analytical": ("Outcome beyond float64's range", "The outcome 'y' varies on a scale of "),
    "ebp-log-bootstrap": ("Outcome beyond the simulation's range", "The outcome 'y' lies between "),
    "ebp-boxcox": ("Outcome beyond the simulation's range", "The outcome 'y' lies between "),
}


@pytest.mark.parametrize("road", OUTCOME_BEYOND)
@pytest.mark.parametrize("factor", [1e300, 1e-300])
def test_an_outcome_near_the_limits_of_float64_is_refused_naming_it(survey, road, factor):
    sample, census = survey
    far = (sample.with_columns(pl.col("y") * factor), census)
    # Refused before any NumPy warning of overflow reaches the caller.
    with pytest.raises(ModelError) as info, warnings.catch_warnings():
        warnings.simplefilter("error")
        _fit(road, far, ["x", "t"])
    title, start = OUTCOME_BEYOND[road]
    assert info.value.title == title
    assert info.value.detail.startswith(start)
    assert "Rescale it" in info.value.detail


# Factors of the outcome near both ends of its accepted scale (the outcome's standard
# deviation within 2^-500 .. 2^500; the survey's is 1.6): powers of two, which scale
# every step exactly, and of ten.
ACCEPTED_SCALES = {"2^499": 2.0**499, "1e150": 1e150, "1e78": 1e78, "2^-499": 2.0**-499, "1e-150": 1e-150}


@pytest.fixture(scope="module")
def unscaled(exact_surveys):
    sample, census = exact_surveys["2018-2022"]
    return {mse: _eblup_on_scale(sample, census, 1.0, mse) for mse in ["analytical", "bootstrap"]}


def _eblup_on_scale(sample, census, factor, mse):
    return UnitLevel(sample.with_columns(pl.col("y") * factor)).eblup(
        "y", x=["x", "z"], area="area", pop_data=census, mse=mse, n_reps=10, rstate=7
    )


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
@pytest.mark.parametrize("factor", ACCEPTED_SCALES.values(), ids=ACCEPTED_SCALES)
def test_an_outcome_near_the_ends_of_its_scale_gives_every_number_scaled(exact_surveys, unscaled, factor, mse):
    # The MSEs' terms (2 sigma_e^4 / (n - p), a replicate's squares) lie on the square
    # of the MSEs' own scale and would leave float64's range before they do.
    sample, census = exact_surveys["2018-2022"]
    base = unscaled[mse]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = _eblup_on_scale(sample, census, factor, mse)

    for row in [*result.prediction, *result.fixed_effects, result.random_effects, result.stats]:
        numbers = [value for value in msgspec.structs.asdict(row).values() if isinstance(value, float)]
        assert numbers and np.all(np.isfinite(numbers)), row
    np.testing.assert_allclose(_rows(result, "mse"), _rows(base, "mse") * factor**2, rtol=1e-12)
    np.testing.assert_allclose(_rows(result, "pred"), _rows(base, "pred") * factor, rtol=1e-12)
    np.testing.assert_allclose(_rows(result, "cv"), _rows(base, "cv"), rtol=1e-12)
    for field in ["est", "se", "lci", "uci"]:
        np.testing.assert_allclose([getattr(fe, field) for fe in result.fixed_effects],
                                   [getattr(fe, field) * factor for fe in base.fixed_effects], rtol=1e-12)
    assert result.stats.sigma_u == pytest.approx(base.stats.sigma_u * factor, rel=1e-12)
    assert result.stats.sigma_e == pytest.approx(base.stats.sigma_e * factor, rel=1e-12)
    # The restricted likelihood of y * c is that of y over |c|^(n - p).
    n, p = sample.height, len(base.fixed_effects)
    assert result.stats.log_likelihood == pytest.approx(base.stats.log_likelihood - (n - p) * np.log(factor),
                                                        rel=1e-12)


def _ebp_untransformed(survey, factor):
    sample, census = survey
    return UnitLevel(sample.with_columns(pl.col("y") * factor)).ebp(
        "y", x=["x", "t"], area="area", pop_data=census, transformation="none", indicators=["mean", "headcount"],
        threshold=8000.0 * factor, n_mc=_N_MC, n_reps=4, rstate=11,
    )


@pytest.mark.parametrize("factor", [1e30, 1e-30])
def test_an_untransformed_ebp_near_the_ends_of_float32_gives_its_mses_scaled(survey, factor):
    # Untransformed, the model's outcome is the caller's: the bootstrap's refits must
    # standardise it by its own spread, which no floor in absolute terms may swamp.
    base = _ebp_untransformed(survey, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = _ebp_untransformed(survey, factor)
    mse_base, mse = _by_indicator(base, "mse"), _by_indicator(result, "mse")
    # To the simulation's float32 rounding.
    np.testing.assert_allclose(mse["Mean"], mse_base["Mean"] * factor**2, rtol=1e-4)
    np.testing.assert_allclose(mse["Poverty Headcount"], mse_base["Poverty Headcount"], rtol=0,
                               atol=1e-3 * mse_base["Poverty Headcount"].max())


@pytest.mark.parametrize("road", ROADS)
def test_a_subnormal_covariate_is_refused_naming_it(survey, road):
    sample, census = survey
    tiny = [frame.with_columns(pl.col("x") * 1e-310) for frame in (sample, census)]
    with pytest.raises(ModelError) as info, warnings.catch_warnings():
        warnings.simplefilter("error")
        _fit(road, tiny, ["x", "t"])
    assert info.value.title == "Covariate below float64's range"
    assert info.value.detail.startswith("Covariate(s) 'x' vary by less than float64's smallest normal number")


def test_a_sample_factorised_by_blocks_of_rows_gives_the_fit_of_the_well_conditioned_form():
    # Over 32,768 units the covariates are factorised block by block of rows.
    sample, census = _exact_survey("2018-2022", seed=2, areas=40, units=1000, census_units=20)
    options = dict(area="area", pop_data=census)
    base = UnitLevel(sample).eblup("y", x=["x", "t", "t2", "t3"], **options)
    other = UnitLevel(sample).eblup("y", x=["x", "year", "year2", "year3"], **options)
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-6)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-6 * rmse.min())


# --- what the working coordinates must tell apart ---------------------------------------------


def test_a_unit_departing_at_the_end_of_a_block_of_rows_is_fitted():
    # The first block of rows ends at 16,384 units; only its last unit tells x_dep from x.
    # Without an intercept nothing is centred, so without that unit x_dep would be x. The
    # sample is read in the order of its areas' identifiers as text: of two digits here,
    # that is the frame's.
    sample, census = (frame.with_columns(pl.col("area") + 10) for frame in
                      _exact_survey("2018-2022", seed=2, areas=40, units=1000, census_units=20))
    d = (np.arange(sample.height) == 16383).astype(np.float64)
    sample = sample.with_columns(d=d, x_dep=pl.col("x") + d)
    census = census.with_columns(d=pl.lit(0.0), x_dep=pl.col("x"))
    options = dict(area="area", pop_data=census, intercept=False)
    base = UnitLevel(sample).eblup("y", x=["x", "z", "d"], **options)
    other = UnitLevel(sample).eblup("y", x=["x", "z", "x_dep"], **options)
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-9 * rmse.min())
    # x_dep = x + d: beta_x = beta_x' + beta_dep and beta_d = beta_dep.
    (bx, _, bd), (ox, _, od) = ([fe.est for fe in fit.fixed_effects] for fit in (base, other))
    assert od == pytest.approx(bd, rel=1e-9)
    assert ox + od == pytest.approx(bx, rel=1e-9)


# (x_near, a column near a combination of others; the covariates before it; the
# intercept; the partners the refusal names)
NEAR_REPEATS = {
    "minus-x": (-pl.col("x") + 2.0**-45 * pl.col("z"), ["x"], True, ["x"]),
    "minus-x-without-intercept": (-pl.col("x") + 2.0**-45 * pl.col("z"), ["x"], False, ["x"]),
    "x-and-z-at-1e-2": (pl.col("x") + 0.01 * pl.col("z") + 2.0**-45 * pl.col("x2"), ["x", "z"], True, ["x", "z"]),
    "x-and-z-at-1e-3": (pl.col("x") + 0.001 * pl.col("z") + 2.0**-45 * pl.col("x2"), ["x", "z"], True, ["x", "z"]),
    "x-and-z-at-2e-4": (pl.col("x") + 0.0002 * pl.col("z") + 2.0**-45 * pl.col("x2"), ["x", "z"], True, ["x"]),
}


@pytest.mark.parametrize("case", NEAR_REPEATS)
def test_a_column_near_a_combination_of_any_sign_is_refused_naming_its_partners(exact_surveys, case):
    # Each partner is named whose part of the relation, at the columns' spread (x about 1,
    # z about 2), is above 1e-3 of the largest: z at 2e-3 of x is named, at 4e-4 not.
    relation, before, intercept, partners = NEAR_REPEATS[case]
    sample, census = (frame.with_columns(x_near=relation) for frame in exact_surveys["2018-2022"])
    with pytest.raises(ModelError) as info:
        UnitLevel(sample).eblup("y", x=[*before, "x_near"], area="area", pop_data=census, intercept=intercept)
    assert info.value.title == "Covariate nearly repeats others"
    listed = ", ".join(f"'{p}'" for p in partners)
    others = f"a combination of {listed} and the intercept" if intercept else f"a combination of {listed} on"
    assert info.value.detail.startswith(f"Covariate 'x_near' departs from {others}")


def _without_intercept_columns(frame, rows):
    """Columns that hold the constant, or nearly do: twos, a unit in two region dummies, a
    random 0/1 column beside them, a column constant on its first rows only (the first
    five areas of the sample, urban; the sample is read in the order of its areas'
    identifiers as text, of two digits here, as they are numbered)."""
    region = frame["area"].to_numpy() % 3
    return frame.with_columns(
        pl.col("area") + 10,
        two=pl.lit(2.0),
        r1_and_r0=pl.Series((region == 1) | (rows == 3), dtype=pl.Float64),
        b=pl.Series(np.random.default_rng(frame.height).integers(0, 2, frame.height), dtype=pl.Float64),
        urban=(pl.col("area") < 5).cast(pl.Float64),
    )


@pytest.fixture(scope="module")
def constant_surveys(exact_surveys):
    sample, census = exact_surveys["2018-2022"]
    return tuple(_without_intercept_columns(frame, np.arange(frame.height)) for frame in (sample, census))


# The caller's columns without an intercept, the same model in columns a dense solve takes
# as they are, and each of the caller's columns as a combination of those (the rest as
# they are): T with X = X_dense T, exactly.
WITHOUT_INTERCEPT_FORMS = {
    "twos-first": (["two", "x+1e10"], ["two", "x"], {"x+1e10": {"x": 1.0, "two": 5e9}}),
    "twos-last": (["x+1e10", "t", "two"], ["x", "t", "two"], {"x+1e10": {"x": 1.0, "two": 5e9}}),
    "dummies": (["r0", "r1", "r2", "x+1e6", "t"], ["r0", "r1", "r2", "x", "t"],
                {"x+1e6": {"x": 1.0, "r0": 1e6, "r1": 1e6, "r2": 1e6}}),
    "dummies-between-others": (["x+1e6", "r1", "t", "r0", "r2"], ["x", "r1", "t", "r0", "r2"],
                               {"x+1e6": {"x": 1.0, "r0": 1e6, "r1": 1e6, "r2": 1e6}}),
    "a-binary-column-beside-dummies": (["r0", "r1", "r2", "b", "x+1e12"], ["r0", "r1", "r2", "b", "x"],
                                    {"x+1e12": {"x": 1.0, "r0": 1e12, "r1": 1e12, "r2": 1e12}}),
    "a-unit-in-two-dummies": (["r0", "r1_and_r0", "r2", "x", "t"], ["r0", "r1_and_r0", "r2", "x", "t"], {}),
    "constant-on-its-first-rows": (["x", "t", "urban"], ["x", "t", "urban"], {}),
}


def _dense_eblup(sample, census, dense_x, method="REML"):
    """The dense optimum of `dense_x` on the sample, its log-likelihood, and the EBLUP of
    every census area from it."""
    X, y = sample.select(dense_x).to_numpy(), sample["y"].to_numpy()
    area = np.unique(sample["area"].to_numpy(), return_inverse=True)[1]
    dense = DenseNestedError(X, y, area)
    sigma_e, sigma_u, beta = dense.optimum(method)
    n_i = np.bincount(area)
    gamma = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_i)
    X_pop = census.group_by("area").agg(pl.col(dense_x).mean()).sort("area").select(dense_x).to_numpy()
    X_smp = np.vstack([X[area == i].mean(axis=0) for i in range(n_i.size)])
    y_smp = np.bincount(area, weights=y) / n_i
    predictions = X_pop @ beta + gamma * (y_smp - X_smp @ beta)
    return sigma_u, beta, dense.log_likelihood(sigma_e, sigma_u, method), predictions


@pytest.mark.parametrize("case", WITHOUT_INTERCEPT_FORMS)
def test_columns_that_hold_the_constant_or_nearly_do_give_the_dense_fit_without_an_intercept(constant_surveys, case):
    x, dense_x, combinations = WITHOUT_INTERCEPT_FORMS[case]
    sample, census = constant_surveys
    sigma_u, beta, log_likelihood, predictions = _dense_eblup(sample, census, dense_x)
    result = UnitLevel(sample).eblup("y", x=x, area="area", pop_data=census, intercept=False)

    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    # T has determinant 1 (an offset of the constant the columns hold): the restricted
    # likelihood is the same in both coordinates.
    assert result.stats.log_likelihood == pytest.approx(log_likelihood, abs=1e-6)
    rmse = np.sqrt(_rows(result, "mse"))
    np.testing.assert_allclose(_rows(result, "pred"), predictions, rtol=0, atol=1e-6 * rmse.min())
    T = np.zeros((len(dense_x), len(x)))
    for j, name in enumerate(x):
        for base, coefficient in combinations.get(name, {name: 1.0}).items():
            T[dense_x.index(base), j] = coefficient
    fitted = np.array([fe.est for fe in result.fixed_effects])
    se = np.array([fe.se for fe in result.fixed_effects])
    rounding = 4 * np.finfo(np.float64).eps * (np.abs(T) @ np.abs(fitted))
    np.testing.assert_array_less(np.abs(T @ fitted - beta), 1e-4 * (np.abs(T) @ se) + rounding)


def _in_no_region(frame, rows):
    """Census units in no region (its region unknown, or outside the three): one unit in
    each of the first ten areas."""
    outside = (rows % 60 == 7) & (frame["area"].to_numpy() < 10)
    return frame.with_columns(pl.Series(f"r{r}", np.where(outside, 0.0, frame[f"r{r}"])) for r in range(3))


# Roads on which census units or area means enter beside the sample: the census read
# unit by unit, and area rows of means with their sizes.
CENSUS_ROADS = {
    "census-analytical": dict(mse="analytical"),
    "census-bootstrap": dict(mse="bootstrap", n_reps=8, rstate=5),
    "area-rows": dict(pop_size="N"),
}


@pytest.mark.parametrize("road", CENSUS_ROADS)
def test_census_units_in_no_dummy_of_the_set_take_none_of_the_set(exact_surveys, road):
    # The same model in columns that do not sum to a constant (2 r0 in place of r0) is
    # fitted as given: a unit in no region has no region term there either.
    sample, census = exact_surveys["2018-2022"]
    census = _in_no_region(census, np.arange(census.height))
    options = dict(CENSUS_ROADS[road])
    if "pop_size" in options:
        census = census.group_by("area").agg(pl.col("r0", "r1", "r2", "x", "t").mean(), N=pl.len().cast(pl.Float64))
    sample, census = (frame.with_columns(r0_twice=2 * pl.col("r0")) for frame in (sample, census))
    options.update(area="area", pop_data=census, intercept=False)
    base = UnitLevel(sample).eblup("y", x=["r0_twice", "r1", "r2", "x", "t"], **options)
    other = UnitLevel(sample).eblup("y", x=["r0", "r1", "r2", "x", "t"], **options)
    assert other.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-9)
    rmse = np.sqrt(_rows(base, "mse"))
    np.testing.assert_allclose(_rows(other, "pred"), _rows(base, "pred"), rtol=0, atol=1e-9 * rmse.min())
    np.testing.assert_allclose(_rows(other, "mse"), _rows(base, "mse"), rtol=1e-7)


FAR_ROADS = {
    "eblup-analytical": ("eblup", dict(mse="analytical")),
    "eblup-bootstrap": ("eblup", dict(mse="bootstrap", n_reps=8, rstate=5)),
    "ebp-none": ("ebp", dict(transformation="none", n_reps=0)),
}


@pytest.mark.parametrize("road", FAR_ROADS)
def test_a_census_unit_across_float64_from_the_sample_gives_the_fit_at_order_one(survey, road):
    # Every value is finite, and so is every unit's working coordinate; a census unit at
    # +1e308 departs from the sample's centre near -1e308 by more than float64 holds.
    # Scaled by 2^-1000 (exactly), the same columns are of order one.
    sample, census = survey
    sample = sample.with_columns(x_far=pl.col("x") * 2.0**1000 - 1e308)
    census = census.with_columns(x_far=pl.when(pl.int_range(pl.len()) == 0).then(1e308)
                                 .otherwise(pl.col("x") * 2.0**1000 - 1e308))
    kind, options = FAR_ROADS[road]

    def fit(scale):
        frames = [frame.with_columns(pl.col("x_far") * scale) for frame in (sample, census)]
        if kind == "eblup":
            return UnitLevel(frames[0]).eblup("y", x=["x_far", "t"], area="area", pop_data=frames[1], **options)
        return UnitLevel(frames[0]).ebp("y", x=["x_far", "t"], area="area", pop_data=frames[1], indicators=["mean"],
                                        threshold=8000.0, n_mc=_N_MC, rstate=11, **options)

    base, far = fit(2.0**-1000), fit(1.0)
    assert far.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=1e-12)
    pred = _rows(base, "pred")
    assert np.all(np.isfinite(pred))
    np.testing.assert_allclose(_rows(far, "pred"), pred, rtol=1e-12)
    if kind == "eblup":
        np.testing.assert_allclose(_rows(far, "mse"), _rows(base, "mse"), rtol=1e-12)
