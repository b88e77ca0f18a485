"""The arguments of AreaLevel.fh, UnitLevel.eblup and UnitLevel.ebp, checked before any
data is read with an error naming the argument, and model columns given two roles."""

import inspect
from decimal import Decimal
from fractions import Fraction

import numpy as np
import polars as pl
import pytest
from orvo import Cat, ModelError
from polars.testing import assert_frame_equal

from orvo_sae import AreaLevel, UnitLevel
from orvo_sae.models import _inputs
from orvo_sae.models import _ebp as ebp_module
from orvo_sae.models import _eblup as eblup_module
from orvo_sae.models import area as area_module

SAMPLE_SCHEMA = {"area": pl.Int64, "y": pl.Float64, "x": pl.Float64, "v": pl.Float64}


@pytest.fixture
def unread(unread_frame):
    """A sample and a census whose schemas are known but whose rows must never be read."""
    return unread_frame(SAMPLE_SCHEMA), unread_frame({"area": pl.Int64, "x": pl.Float64})


def _fh(sample, census, **kwargs):
    args = dict(y="y", x="x", area="area", variance="v")
    args.update(kwargs)
    return AreaLevel(sample).fh(**args)


def _eblup(sample, census, **kwargs):
    args = dict(y="y", x="x", area="area", pop_data=census)
    args.update(kwargs)
    return UnitLevel(sample).eblup(**args)


def _ebp(sample, census, **kwargs):
    args = dict(y="y", x="x", area="area", pop_data=census, threshold=1.0, n_mc=5, n_reps=0, rstate=1)
    args.update(kwargs)
    return UnitLevel(sample).ebp(**args)


ROADS = {"fh": _fh, "eblup": _eblup, "ebp": _ebp}


def _refused(road, frames, error, words, **kwargs):
    with pytest.raises(error) as info:
        ROADS[road](*frames, **kwargs)
    for word in words:
        assert word in str(info.value)


@pytest.mark.parametrize("road", ["eblup", "ebp"])
@pytest.mark.parametrize(
    "pop_data, shown",
    [({"area": [1], "x": [0.5]}, "not dict"), (None, "not NoneType"), (np.ones((2, 2)), "not numpy.ndarray")],
    ids=["dict", "None", "array"],
)
def test_population_that_is_not_a_polars_frame_is_refused(unread, road, pop_data, shown):
    _refused(road, (unread[0], pop_data), TypeError, ["pop_data takes a Polars DataFrame or LazyFrame", shown])


@pytest.mark.parametrize(
    "road, options",
    [("fh", {}), ("fh", dict(mse="bootstrap")), ("eblup", {}), ("eblup", dict(mse="bootstrap")), ("ebp", {})],
    ids=["fh", "fh-bootstrap", "eblup", "eblup-bootstrap", "ebp"],
)
@pytest.mark.parametrize("rstate", [2**70, -(2**63) - 1, np.uint64(2**64 - 1)], ids=["2**70", "-2**63-1", "uint64"])
def test_seed_outside_64_bits_is_refused_whatever_the_mse(unread, road, options, rstate):
    _refused(road, unread, ValueError, [f"rstate={rstate!r} is not a valid seed", "[-2**63, 2**63)"],
             rstate=rstate, **options)


@pytest.mark.parametrize("road, options", [("fh", dict(mse="bootstrap")), ("eblup", dict(mse="bootstrap")),
                                           ("ebp", {})])
def test_random_state_is_refused_before_the_data_where_it_seeds(unread, road, options):
    # The parent package refuses what it cannot make a seed of.
    _refused(road, unread, TypeError, ["rstate must be an int"], rstate="seven", **options)


EXPRESSION = "; an expression must first become a column (with_columns)."


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "name, value, words",
    [
        ("x", [pl.col("x")], 'x takes a column name or a Feature or Cat term, not the Polars expression col("x"). '
                             "Name a column of the data, e.g. x=['x1', Cat('region')]" + EXPRESSION),
        ("x", pl.col("x"), 'x takes a column name or a Feature or Cat term, not the Polars expression col("x")'),
        ("x", ["x", None], "x takes a column name or a Feature or Cat term, not None. Name a column of the data"),
        ("y", Cat("y"), "y takes a column name, not Cat(name='y', ref=None). Name a column of the data, "
                        "e.g. y='income'."),
        ("y", pl.col("y"), 'y takes a column name, not the Polars expression col("y")'),
        ("y", pl.Series("y", [1.0]), "y takes a column name, not a Polars Series (named 'y')."),
        ("area", pl.col("area"), 'area takes a column name or a Feature or RE term, not the Polars expression '
                                 "col(\"area\"). Name a column of the data, e.g. area='district'" + EXPRESSION),
        ("area", Cat("area"), "area takes a column name or a Feature or RE term, not Cat(name='area', ref=None)"),
        ("drop_nulls", "yes", "drop_nulls='yes' is not True or False: drop_nulls takes a bool (e.g. drop_nulls=True)."),
        ("drop_nulls", 1, "drop_nulls=1 is not True or False"),
        ("drop_nulls", None, "drop_nulls=None is not True or False"),
        # Refused also where the fit draws nothing (fh and eblup with analytical MSEs).
        ("rstate", True, "rstate=True is not a random state: rstate must be an integer seed (e.g. rstate=42), "
                         "a NumPy Generator or RandomState, or None."),
        ("rstate", np.True_, "rstate=np.True_ is not a random state"),
        ("rstate", "seven", "rstate='seven' is not a random state"),
        ("rstate", 7.0, "rstate=7.0 is not a random state"),
    ],
)
def test_arguments_of_the_wrong_kind_are_refused_before_the_data_on_every_road(unread, road, name, value, words):
    _refused(road, unread, TypeError, [words], **{name: value})


@pytest.mark.parametrize(
    "road, name, value, error, words",
    [
        ("eblup", "intercept", "no", TypeError, "intercept='no' is not True or False: intercept takes a bool "
                                                "(e.g. intercept=False)."),
        ("eblup", "intercept", 0, TypeError, "intercept=0 is not True or False"),
        ("eblup", "pop_size", pl.col("N"), TypeError,
         'pop_size takes a column name, not the Polars expression col("N")'),
        ("fh", "variance", pl.col("v"), TypeError, 'variance takes a column name, not the Polars expression col("v")'),
        ("ebp", "threshold", True, TypeError, "threshold=True is not a poverty line. Pass the line in the outcome's"),
        ("ebp", "threshold", np.True_, TypeError, "threshold=np.True_ is not a poverty line."),
        ("ebp", "threshold", "8", ValueError, "threshold='8' is not a poverty line."),
        ("ebp", "threshold", [1.0], TypeError, "threshold=[1.0] is not a poverty line."),
        ("ebp", "threshold", np.array([1.0]), TypeError, "threshold=array([1.]) is not a poverty line."),
        ("ebp", "threshold", Decimal("NaN"), ValueError, "threshold must give a finite poverty line, got nan."),
        ("ebp", "threshold", Decimal("-Infinity"), ValueError, "threshold must give a finite poverty line, got -inf."),
        ("ebp", "threshold", Fraction(-(10**400)), ValueError, "threshold must give a finite poverty line, got -inf."),
    ],
)
def test_road_arguments_of_the_wrong_kind_are_refused_before_the_data(unread, road, name, value, error, words):
    _refused(road, unread, error, [words], **{name: value})


@pytest.mark.parametrize(
    "road, frame, title",
    [("fh", "the data", "Missing columns"), ("eblup", "the sample", "Missing columns"),
     ("ebp", "the sample", "Missing Sample Columns")],
)
@pytest.mark.parametrize(
    "given, missing",
    [
        (dict(x=["x3"]), "Column 'x3' (did you mean 'x'?) is"),
        (dict(x=["x", Cat("grp")]), "Column 'grp' is"),
        (dict(y="Y", area="areas"), "Columns 'areas' (did you mean 'area'?), 'Y' are"),
    ],
    ids=["covariate", "categorical", "area-and-outcome"],
)
def test_missing_sample_column_is_named_from_the_schema_before_any_row_is_read(unread, road, frame, title, given,
                                                                                missing):
    with pytest.raises(ModelError) as info:
        ROADS[road](*unread, **given)
    err = info.value
    assert err.title == title
    assert err.detail == (
        f"{missing} not in {frame}, whose columns are 'area', 'y', 'x', 'v'. Check the column names given to the fit."
    )
    assert err.__context__ is None


@pytest.mark.parametrize(
    "fit, check",
    [(AreaLevel.fh, area_module._fh_arguments), (UnitLevel.eblup, eblup_module._eblup_arguments),
     (UnitLevel.ebp, ebp_module._ebp_arguments)],
    ids=["fh", "eblup", "ebp"],
)
def test_argument_checks_take_the_parameters_and_defaults_of_their_fits(fit, check):
    # The warm-up checks what each path passes with these functions, leaving the rest to their defaults.
    def parameters(fn, skip):
        return [(p.name, p.kind, p.default) for p in list(inspect.signature(fn).parameters.values())[skip:]]

    assert parameters(check, 0) == parameters(fit, 1)


def test_ebp_checks_the_census_columns_once(numeric, monkeypatch):
    checked = []
    original = _inputs.reject_missing_population_columns

    def check(pop_data, area_col, columns, *args, **kwargs):
        checked.append(list(columns))
        return original(pop_data, area_col, columns, *args, **kwargs)

    monkeypatch.setattr(_inputs, "reject_missing_population_columns", check)
    _ebp(*numeric["ebp"], transformation="none")
    assert checked == [["x"]]


# --- NumPy numbers where a number is taken ------------------------------------------------


@pytest.fixture(scope="module")
def numeric():
    """Six areas named by text, three sampled units of ten each; a positive outcome. The
    unit-level fits read the sample and census, the area-level fit the area means."""
    rng = np.random.default_rng(11)
    area = np.repeat(list("abcdef"), 10)
    x = rng.normal(size=area.size)
    effect = np.repeat(rng.normal(0.0, 0.3, 6), 10)
    census = pl.DataFrame({"area": area, "x": x, "y": np.exp(1.0 + 0.4 * x + effect + rng.normal(0, 0.3, area.size))})
    sample = census.group_by("area", maintain_order=True).head(3)
    means = sample.group_by("area", maintain_order=True).agg(
        pl.col("y", "x").mean(), (pl.col("y").var() / 3).alias("v")
    )
    return {"fh": (means, None), "eblup": (sample, census.drop("y")), "ebp": (sample, census.drop("y"))}


def _predictions(road, frames, **kwargs):
    result = ROADS[road](*frames, **kwargs)
    return result.to_polars("predictions").sort("area", "indicator")


BOOT = dict(mse="bootstrap", n_reps=4)


@pytest.mark.parametrize(
    "road, numpy_kinds, builtin_kinds",
    [
        ("fh", dict(BOOT, rstate=np.int64(3), n_reps=np.int64(4)), dict(BOOT, rstate=3)),
        ("eblup", dict(BOOT, rstate=np.int64(3), n_reps=np.int64(4)), dict(BOOT, rstate=3)),
        ("ebp", dict(rstate=np.int64(3), n_mc=np.int64(5), n_reps=np.int64(2)), dict(rstate=3, n_reps=2)),
        ("fh", dict(max_iter=np.int64(100)), {}),
        ("eblup", dict(max_iter=np.int64(100)), {}),
        ("ebp", dict(max_iter=np.int64(100)), {}),
        ("ebp", dict(threshold=np.float32(2.5)), dict(threshold=2.5)),
        ("ebp", dict(threshold=np.array(2.5)), dict(threshold=2.5)),
        ("ebp", dict(threshold=lambda y: np.float32(2.5)), dict(threshold=2.5)),
        ("ebp", dict(transformation="boxcox", boxcox_bounds=np.array([-1.0, 1.0])),
         dict(transformation="boxcox", boxcox_bounds=(-1.0, 1.0))),
        ("ebp", dict(transformation="boxcox", boxcox_param=np.float32(0.5), transform_shift=np.float32(0.25)),
         dict(transformation="boxcox", boxcox_param=0.5, transform_shift=0.25)),
        ("eblup", dict(intercept=np.True_, drop_nulls=np.False_), {}),
    ],
    ids=["fh-seed-reps", "eblup-seed-reps", "ebp-seed-draws-reps", "fh-max_iter", "eblup-max_iter", "ebp-max_iter",
         "ebp-float32-line", "ebp-0d-line", "ebp-line-function", "ebp-bounds-array", "ebp-float32-lambda-shift",
         "eblup-numpy-bools"],
)
def test_numpy_numbers_are_taken_as_the_numbers_they_are(numeric, road, numpy_kinds, builtin_kinds):
    assert_frame_equal(_predictions(road, numeric[road], **numpy_kinds),
                       _predictions(road, numeric[road], **builtin_kinds))


@pytest.mark.parametrize(
    "road, given, as_float",
    [
        ("fh", dict(tol=Decimal("0.0001")), dict(tol=1e-4)),
        ("eblup", dict(tol=Fraction(1, 10_000)), dict(tol=1e-4)),
        ("ebp", dict(tol=Decimal("1E-4")), dict(tol=1e-4)),
        ("fh", dict(tol=np.array(1e-4)), dict(tol=1e-4)),
        ("ebp", dict(threshold=Decimal("2.5")), dict(threshold=2.5)),
        ("ebp", dict(threshold=Fraction(5, 2)), dict(threshold=2.5)),
        ("ebp", dict(threshold=lambda y: Decimal("2.5")), dict(threshold=2.5)),
        ("ebp", dict(transformation="boxcox", boxcox_param=Decimal("0.5"), transform_shift=Fraction(1, 4)),
         dict(transformation="boxcox", boxcox_param=0.5, transform_shift=0.25)),
        ("ebp", dict(transformation="boxcox", boxcox_bounds=(Decimal("-1"), Fraction(1))),
         dict(transformation="boxcox", boxcox_bounds=(-1.0, 1.0))),
        ("ebp", dict(transformation="log", transform_shift=Decimal("0.1")),
         dict(transformation="log", transform_shift=0.1)),
    ],
    ids=["fh-decimal-tol", "eblup-fraction-tol", "ebp-decimal-tol", "fh-0d-tol", "ebp-decimal-line",
         "ebp-fraction-line", "ebp-line-function-of-a-decimal", "ebp-decimal-lambda-fraction-shift",
         "ebp-decimal-and-fraction-bounds", "ebp-decimal-shift-of-no-float"],
)
def test_decimals_and_fractions_are_taken_as_the_floats_they_name(numeric, road, given, as_float):
    assert_frame_equal(_predictions(road, numeric[road], **given), _predictions(road, numeric[road], **as_float))


@pytest.mark.parametrize("road", ROADS)
def test_float32_tolerance_is_taken(numeric, road):
    # float32(1e-4) is not 1e-4, so the optimiser may stop a step apart.
    assert_frame_equal(_predictions(road, numeric[road], tol=np.float32(1e-4)), _predictions(road, numeric[road]),
                       check_exact=False, rel_tol=1e-6)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("dtype", [pl.Enum(list("fedcba")), pl.Categorical()], ids=["Enum", "Categorical"])
def test_enum_and_categorical_area_columns_name_the_areas_as_text_does(numeric, road, dtype):
    frames = [None if f is None else f.with_columns(pl.col("area").cast(dtype)) for f in numeric[road]]
    typed = _predictions(road, frames)
    assert typed.schema["area"] == dtype
    as_text = typed.with_columns(pl.col("area").cast(pl.String)).sort("area", "indicator")
    assert_frame_equal(as_text, _predictions(road, numeric[road]))


@pytest.fixture
def unread_census(unread_frame):
    """A census of the given schema whose rows must never be read."""
    return unread_frame


@pytest.mark.parametrize(
    "road, lead",
    [("eblup", ""), ("ebp", "Population data is missing columns required by the model formula. ")],
)
@pytest.mark.parametrize(
    "schema, x, missing",
    [
        ({"area": pl.String, "z": pl.Float64}, "x", "Column 'x' is"),
        ({"z": pl.String, "x": pl.Float64}, "x", "Column 'area' is"),
        ({"area": pl.String, "x": pl.Float64, "grp": pl.String}, ["x", Cat("g")],
         "Column 'g' (or its dummy columns 'g_b'; did you mean 'grp'?) is"),
    ],
    ids=["covariate", "area", "categorical"],
)
def test_missing_population_column_is_named_before_any_census_row_is_read(numeric, unread_census, road, lead,
                                                                           schema, x, missing):
    sample = numeric[road][0].with_columns(g=pl.when(pl.col("x") > 0).then(pl.lit("b")).otherwise(pl.lit("a")))
    options = dict(transformation="none") if road == "ebp" else {}
    with pytest.raises(ModelError) as info:
        ROADS[road](sample, unread_census(schema), x=x, **options)
    err = info.value
    columns = ", ".join(repr(c) for c in schema)
    assert err.title == "Missing Population Columns"
    assert err.detail == (
        f"{lead}{missing} not in pop_data, whose columns are {columns}. Check the column names given to the fit."
    )
    assert err.__context__ is None


def test_poverty_line_function_is_called_before_the_fit_and_any_census_row(numeric, unread_census):
    sample = numeric["ebp"][0]
    census = unread_census({"area": pl.String, "x": pl.Float64})
    # One iteration does not make a fit: the fit is refused before the census is read.
    with pytest.raises(ModelError, match="^Optimization failed"):
        _ebp(sample, census, transformation="none", max_iter=1)
    seen = []

    def line(y):
        seen.append(y)
        return -1.0

    with pytest.raises(ValueError, match="^threshold must give a positive poverty line"):
        _ebp(sample, census, transformation="none", max_iter=1, indicators="headcount", threshold=line)
    assert len(seen) == 1
    np.testing.assert_array_equal(np.sort(seen[0]), np.sort(sample["y"].to_numpy()))


@pytest.mark.parametrize("road", ["fh", "eblup"])
def test_generator_is_left_alone_where_the_fit_draws_nothing(numeric, road):
    rng = np.random.default_rng(4)
    state = rng.bit_generator.state
    _predictions(road, numeric[road], rstate=rng)
    assert rng.bit_generator.state == state


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "name, value, words",
    [
        ("tol", float("nan"), "give a finite number of at least 0"),
        ("tol", -1.0, "give a finite number of at least 0"),
        ("tol", float("inf"), "give a finite number of at least 0"),
        ("tol", True, "tol=True is not a valid tolerance"),
        ("tol", "0.001", "tol='0.001' is not a valid tolerance"),
        ("tol", Decimal("NaN"), "give a finite number of at least 0"),
        ("tol", Decimal("sNaN"), "give a finite number of at least 0"),
        ("tol", Decimal("-0.5"), "give a finite number of at least 0"),
        ("tol", Fraction(10**400), "give a finite number of at least 0"),
        ("max_iter", 0, "give a whole number of at least 1"),
        ("max_iter", True, "max_iter=True is not a valid iteration limit"),
        ("max_iter", 2.5, "max_iter=2.5 is not a valid iteration limit"),
        ("max_iter", "10", "max_iter='10' is not a valid iteration limit"),
    ],
)
def test_optimiser_controls_are_refused_unless_valid(unread, road, name, value, words):
    _refused(road, unread, ValueError, [f"{name}={value!r}", words], **{name: value})


@pytest.mark.parametrize(
    "name, value, words",
    [
        ("transform_shift", float("nan"), "is not a valid shift of the outcome: give a finite number"),
        ("transform_shift", "1", "is not a valid shift of the outcome"),
        ("transform_shift", True, "is not a valid shift of the outcome"),
        ("boxcox_param", "0.5", "is not a valid Box-Cox parameter: give a finite number"),
        ("boxcox_param", float("nan"), "or None to estimate it"),
        ("boxcox_param", float("-inf"), "is not a valid Box-Cox parameter"),
        ("boxcox_param", Decimal("-Infinity"), "is not a valid Box-Cox parameter"),
        ("transform_shift", Decimal("NaN"), "is not a valid shift of the outcome: give a finite number"),
        ("transform_shift", Decimal("1E+400"), "is not a valid shift of the outcome: give a finite number"),
        ("boxcox_bounds", (Decimal("-2"), Decimal("sNaN")), "two finite numbers"),
        ("boxcox_bounds", (Fraction(1, 2), Decimal("0.5")), "the lower below the upper"),
        ("boxcox_bounds", 2, "give two finite numbers, the lower below the upper"),
        ("boxcox_bounds", (1.0,), "is not a valid search interval of the Box-Cox parameter"),
        ("boxcox_bounds", (2.0, -2.0), "the lower below the upper"),
        ("boxcox_bounds", (0.0, 0.0), "the lower below the upper"),
        ("boxcox_bounds", (-2.0, float("nan")), "two finite numbers"),
        ("boxcox_bounds", ("-2", "2"), "two finite numbers"),
        ("boxcox_bounds", (-2.0, 1.0, 2.0), "two finite numbers"),
    ],
)
@pytest.mark.parametrize("transformation", ["boxcox", "log"])
def test_transformation_arguments_are_refused_unless_valid(unread, name, value, words, transformation):
    # Checked whether or not the transformation uses them.
    _refused("ebp", unread, ValueError, [f"{name}={value!r}", words], transformation=transformation,
             **{name: value})


# --- columns in two roles ----------------------------------------------------------------


@pytest.fixture(scope="module")
def frames():
    """Four areas of three units; every column numeric, g a 0/1 flag."""
    rng = np.random.default_rng(5)
    area = np.repeat([1, 2, 3, 4], 3)
    x = rng.normal(size=area.size)
    sample = pl.DataFrame({"area": area, "y": 2.0 + x + rng.normal(size=area.size), "x": x,
                           "g": np.arange(12) % 2, "v": np.full(12, 0.2)})
    return sample, sample.drop("y")


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "x, named",
    [
        (["x", Cat("area")], "'area' (the area and a categorical covariate)"),
        ([Cat("y")], "'y' (the outcome and a categorical covariate)"),
        (["g", Cat("g")], "'g' (a covariate and a categorical covariate)"),
        ([Cat("g"), "x", Cat("g")], "'g' (a categorical covariate and a categorical covariate)"),
    ],
    ids=["area", "outcome", "covariate", "twice"],
)
def test_a_column_given_as_a_categorical_term_too_is_refused(frames, road, x, named):
    _refused(road, frames, ValueError, ["appear more than once in the model", named], x=x)


@pytest.mark.parametrize(
    "variance, x, named",
    [
        ("x", "x", "'x' (the sampling variance and a covariate)"),
        ("y", "x", "'y' (the outcome and the sampling variance)"),
        ("area", "x", "'area' (the area and the sampling variance)"),
        ("v", Cat("v"), "'v' (the sampling variance and a categorical covariate)"),
    ],
)
def test_sampling_variance_in_a_second_role_is_refused(frames, variance, x, named):
    with pytest.raises(ValueError) as info:
        AreaLevel(frames[0]).fh("y", x=x, area="area", variance=variance)
    message = str(info.value)
    assert named in message
    assert "keep the area, the outcome and the sampling variance out of the covariates" in message


def test_area_column_as_population_size_is_refused(frames):
    with pytest.raises(ValueError) as info:
        UnitLevel(frames[0]).eblup("y", x="x", area="area", pop_data=frames[1], pop_size="area")
    assert "'area' (the area and the population size)" in str(info.value)
