"""The arguments of AreaLevel.fh, UnitLevel.eblup and UnitLevel.ebp, checked before any
data is read with an error naming the argument, and model columns given two roles."""

import numpy as np
import polars as pl
import pytest
from orvo import Cat

from orvo_sae import AreaLevel, UnitLevel

SAMPLE_SCHEMA = {"area": pl.Int64, "y": pl.Float64, "x": pl.Float64, "v": pl.Float64}


@pytest.fixture
def unread():
    """A sample and a census whose schemas are known but whose rows must never be read:
    reading either records it and fails."""
    reads = []

    def rows():
        reads.append("read")
        raise AssertionError("the data was read")

    sample = pl.defer(rows, schema=SAMPLE_SCHEMA)
    census = pl.defer(rows, schema={"area": pl.Int64, "x": pl.Float64})
    yield sample, census
    assert reads == []


def _fh(sample, census, **kwargs):
    args = dict(x="x", area="area", variance="v")
    args.update(kwargs)
    return AreaLevel(sample).fh("y", **args)


def _eblup(sample, census, **kwargs):
    args = dict(x="x", area="area", pop_data=census)
    args.update(kwargs)
    return UnitLevel(sample).eblup("y", **args)


def _ebp(sample, census, **kwargs):
    args = dict(x="x", area="area", pop_data=census, threshold=1.0, n_mc=5, n_reps=0)
    args.update(kwargs)
    return UnitLevel(sample).ebp("y", **args)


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


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "name, value, words",
    [
        ("tol", float("nan"), "give a finite number of at least 0"),
        ("tol", -1.0, "give a finite number of at least 0"),
        ("tol", float("inf"), "give a finite number of at least 0"),
        ("tol", True, "tol=True is not a valid tolerance"),
        ("tol", "0.001", "tol='0.001' is not a valid tolerance"),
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
