"""UnitLevel.eblup and UnitLevel.ebp on the data users bring: categorical covariates in
the census, arguments, identifiers, values and column names that each road must either
handle or refuse with a text naming the column and the fix."""

import importlib.resources
import inspect
import logging

import numpy as np
import polars as pl
import pytest
from orvo import Cat, ModelError

from orvo_sae import AreaLevel, UnitLevel

M_AREAS, N_SMP, N_POP = 6, 4, 15
LEVELS = ["a", "b", "c"]


@pytest.fixture(scope="module")
def frames():
    """Six areas of fifteen census units, four sampled in each; covariates x, w and the
    categorical g (every level in every area's sample); a positive outcome."""
    rng = np.random.default_rng(11)
    area = np.repeat(np.arange(1, M_AREAS + 1), N_POP)
    g = np.array([LEVELS[i % 3] for i in range(M_AREAS * N_POP)])
    x = rng.normal(size=area.size)
    w = rng.uniform(0, 2, size=area.size)
    u = rng.normal(0, 0.3, M_AREAS)[area - 1]
    effect = np.select([g == "b", g == "c"], [0.4, -0.3], 0.0)
    y = np.exp(1.0 + 0.5 * x + 0.2 * w + effect + u + rng.normal(0, 0.3, area.size))
    census = pl.DataFrame({"area": area, "x": x, "w": w, "g": g, "y": y})
    sample = census.group_by("area", maintain_order=True).head(N_SMP)
    return sample, census.drop("y")


def _eblup(sample, pop, **kwargs):
    args = dict(x=["x", "w"], area="area", pop_data=pop)
    args.update(kwargs)
    return UnitLevel(sample).eblup("y", **args)


def _ebp(sample, pop, **kwargs):
    args = dict(x=["x", "w"], area="area", pop_data=pop, transformation="log", indicators=["mean", "headcount"],
                threshold=2.5, n_mc=10, n_reps=0, rstate=3)
    args.update(kwargs)
    return UnitLevel(sample).ebp("y", **args)


ROADS = {"eblup": _eblup, "ebp": _ebp}


def _error(call, *args, **kwargs) -> ModelError:
    with pytest.raises(ModelError) as info:
        call(*args, **kwargs)
    return info.value


def _rows(result, field):
    return np.array([getattr(p, field) for p in result.prediction])


def _dummies(frame):
    return frame.with_columns((pl.col("g") == level).cast(pl.Float64).alias(f"g_{level}") for level in LEVELS[1:])


# --- categorical covariates in the population ----------------------------------------------


@pytest.mark.parametrize("mse", ["analytical", "bootstrap"])
def test_census_categorical_and_prebuilt_dummies_give_the_same_eblup(frames, mse):
    sample, census = frames
    kwargs = dict(x=["x", Cat("g")], mse=mse, n_reps=20, rstate=5)
    from_column = _eblup(sample, census, **kwargs)
    prebuilt = _eblup(sample, _dummies(census).drop("g"), **kwargs)
    assert [fe.term for fe in from_column.fixed_effects] == ["Intercept", "x", "g_b", "g_c"]
    np.testing.assert_allclose(_rows(from_column, "pred"), _rows(prebuilt, "pred"), rtol=1e-12)
    np.testing.assert_allclose(_rows(from_column, "mse"), _rows(prebuilt, "mse"), rtol=1e-12)


def test_census_categorical_matches_the_aggregated_shares(frames):
    # The area means of the census dummies are the level shares of each area.
    sample, census = frames
    shares = (
        _dummies(census)
        .group_by("area")
        .agg(pl.len().alias("N"), pl.col("x", "g_b", "g_c").mean())
    )
    census_fit = _eblup(sample, census, x=["x", Cat("g")])
    aggregated_fit = _eblup(sample, shares, x=["x", Cat("g")], pop_size="N")
    np.testing.assert_allclose(_rows(census_fit, "pred"), _rows(aggregated_fit, "pred"), rtol=1e-10)
    np.testing.assert_allclose(_rows(census_fit, "mse"), _rows(aggregated_fit, "mse"), rtol=1e-10)


def test_aggregated_form_asks_for_the_shares_of_a_categorical(frames):
    sample, census = frames
    by_area = census.group_by("area").agg(pl.len().alias("N"), pl.col("x").mean(), pl.col("g").first())
    err = _error(_eblup, sample, by_area, x=["x", Cat("g")], pop_size="N")
    assert err.title == "Missing Population Columns"
    assert "'g_b', 'g_c'" in err.detail and "('g')" in err.detail


def test_ebp_accepts_prebuilt_census_dummies(frames):
    sample, census = frames
    from_column = _ebp(sample, census, x=["x", Cat("g")])
    prebuilt = _ebp(sample, _dummies(census).drop("g"), x=["x", Cat("g")])
    np.testing.assert_array_equal(_rows(from_column, "pred"), _rows(prebuilt, "pred"))


@pytest.mark.parametrize("road", ROADS)
def test_census_level_unseen_in_the_sample_is_refused(frames, road):
    sample, census = frames
    # A quarter of the census at a level the sample never takes.
    census = census.with_columns(
        g=pl.when(pl.int_range(pl.len()) % 4 == 0).then(pl.lit("d")).otherwise(pl.col("g"))
    )
    err = _error(ROADS[road], sample, census, x=["x", Cat("g")])
    assert err.title == "Unseen categorical levels"
    assert "'g': 'd'" in err.detail


@pytest.mark.parametrize("road", ROADS)
def test_single_sample_level_with_more_census_levels_is_refused(frames, road):
    # One level in the sample gives no dummy column, yet the census levels still
    # have no coefficient.
    sample, census = frames
    err = _error(ROADS[road], sample.with_columns(g=pl.lit("a")), census, x=["x", Cat("g")])
    assert err.title == "Unseen categorical levels"
    assert "'g': 'b', 'c'" in err.detail


@pytest.mark.parametrize("road", ROADS)
def test_categorical_levels_of_another_type_in_the_census_are_refused(frames, road):
    sample, census = frames
    codes = pl.col("g").replace_strict(LEVELS, [0, 1, 2])
    err = _error(ROADS[road], sample.with_columns(codes), census.with_columns(codes.cast(pl.String)), x=["x", Cat("g")])
    assert err.title == "Categorical levels of different types"
    assert "(Int64)" in err.detail and "is String" in err.detail


def _fh(sample, census, **kwargs):
    # One row per area; the categorical takes its levels in turn from the areas' sampled units.
    turn = pl.col("area").first() % 3
    # In the sample's order: the fit's last digits follow the order of its rows.
    areas = sample.group_by("area", maintain_order=True).agg(
        pl.col("y").mean(), pl.col("y").var().alias("v"), pl.col("x").mean(), pl.col("g").get(turn)
    )
    args = dict(x=["x"], area="area", variance="v")
    args.update(kwargs)
    return AreaLevel(areas).fh("y", **args)


@pytest.mark.parametrize("fit", [_fh, _eblup, _ebp], ids=["fh", "eblup", "ebp"])
@pytest.mark.parametrize(
    "codes, ref, fix",
    [
        (False, "zz", "Give one of them as ref"),
        (True, "1", "Give ref=1 (levels are compared with their type)"),
    ],
    ids=["text", "number-as-text"],
)
def test_a_reference_level_the_column_does_not_hold_is_refused_on_every_road(frames, fit, codes, ref, fix):
    sample, census = frames
    if codes:
        as_codes = pl.col("g").replace_strict(LEVELS, [0, 1, 2])
        sample, census = sample.with_columns(as_codes), census.with_columns(as_codes)
    err = _error(fit, sample, census, x=["x", Cat("g", ref=ref)])
    levels = "0, 1, 2" if codes else "'a', 'b', 'c'"
    first = "0" if codes else "'a'"
    assert (err.title, err.detail) == (
        "Unknown categorical reference level",
        f"Cat('g', ref={ref!r}) names a reference level that column 'g' does not hold; its levels are {levels}. "
        f"{fix}, or leave ref out to take the first level, {first}, as the reference.",
    )
    # The level as the column holds it is the reference.
    held = fit(sample, census, x=["x", Cat("g", ref=1 if codes else "b")])
    assert [fe.term for fe in held.fixed_effects] == (
        ["Intercept", "x", "g_0", "g_2"] if codes else ["Intercept", "x", "g_a", "g_c"]
    )


def _coded(sample, census, sample_dtype, census_dtype=None):
    """The frames with g as the codes 0, 1, 2 of its levels, in the given types."""
    codes = pl.col("g").replace_strict(LEVELS, [0, 1, 2])
    return sample.with_columns(codes.cast(sample_dtype)), census.with_columns(codes.cast(census_dtype or sample_dtype))


@pytest.mark.parametrize("fit", [_fh, _eblup, _ebp], ids=["fh", "eblup", "ebp"])
@pytest.mark.parametrize(
    "dtypes, ref, level, terms",
    [
        ((pl.Float64,), 1, 1.0, ["g_0.0", "g_2.0"]),
        ((pl.Int64,), 2.0, 2, ["g_0", "g_1"]),
        ((pl.Int32,), np.float32(2.0), 2, ["g_0", "g_1"]),
        ((pl.Float64, pl.Int64), 1, 1.0, ["g_0.0", "g_2.0"]),
        ((pl.Int64, pl.Float32), 2.0, 2, ["g_0", "g_1"]),
    ],
    ids=["int-on-floats", "float-on-integers", "numpy-float-on-integers", "census-of-integers",
         "census-of-floats"],
)
def test_a_reference_equal_in_value_to_a_level_is_that_level_on_every_road(frames, fit, dtypes, ref, level, terms):
    sample, census = _coded(*frames, *dtypes)
    given = fit(sample, census, x=["x", Cat("g", ref=ref)])
    held = fit(sample, census, x=["x", Cat("g", ref=level)])
    assert [fe.term for fe in given.fixed_effects] == ["Intercept", "x", *terms]
    assert [fe.est for fe in given.fixed_effects] == [fe.est for fe in held.fixed_effects]
    assert given.to_polars("predictions").equals(held.to_polars("predictions"))


@pytest.mark.parametrize("fit", [_fh, _eblup, _ebp], ids=["fh", "eblup", "ebp"])
@pytest.mark.parametrize(
    "dtype, ref, levels, fix",
    [
        (pl.Int64, True, "0, 1, 2", "Give ref=1 (levels are compared with their type)"),
        (pl.Float64, np.True_, "0.0, 1.0, 2.0", "Give ref=1.0 (levels are compared with their type)"),
        (pl.Float64, "2", "0.0, 1.0, 2.0", "Give one of them as ref"),
        (pl.Int64, 7.0, "0, 1, 2", "Give one of them as ref"),
        (pl.Int64, 1.5, "0, 1, 2", "Give one of them as ref"),
    ],
    ids=["bool-on-integers", "numpy-bool-on-floats", "text-on-floats", "absent-value", "between-levels"],
)
def test_a_reference_of_another_kind_or_value_is_refused_on_every_road(frames, fit, dtype, ref, levels, fix):
    sample, census = _coded(*frames, dtype)
    err = _error(fit, sample, census, x=["x", Cat("g", ref=ref)])
    first = levels.split(",")[0]
    assert (err.title, err.detail) == (
        "Unknown categorical reference level",
        f"Cat('g', ref={ref!r}) names a reference level that column 'g' does not hold; its levels are {levels}. "
        f"{fix}, or leave ref out to take the first level, {first}, as the reference.",
    )


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("census_dtype", [pl.Int64, pl.Float64])
def test_a_census_level_the_sample_never_takes_is_found_by_value(frames, road, census_dtype):
    sample, census = _coded(*frames, pl.Float64, census_dtype)
    census = census.with_columns(pl.when(pl.col("area") == 2).then(pl.lit(5, census_dtype)).otherwise("g").alias("g"))
    err = _error(ROADS[road], sample, census, x=["x", Cat("g", ref=1)])
    assert err.title == "Unseen categorical levels"
    assert f"('g': {5 if census_dtype == pl.Int64 else 5.0})" in err.detail


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("where", ["sample", "population"])
def test_nan_area_identifier_belongs_to_no_area(frames, road, where):
    sample, census = frames
    nan_area = _set(pl.DataFrame(sample if where == "sample" else census).with_columns(pl.col("area").cast(pl.Float64)),
                    "area", float("nan"), row=0)
    sample, census = (nan_area, census) if where == "sample" else (sample, nan_area)
    err = _error(ROADS[road], sample, census)
    assert err.title == "Missing area identifiers"
    nan_area_dropped = ROADS[road](sample, census, drop_nulls=True)
    assert len({p.area for p in nan_area_dropped.prediction}) == M_AREAS


@pytest.mark.parametrize("road", ROADS)
def test_level_seen_only_in_the_sample_is_accepted(frames, road):
    sample, census = frames
    result = ROADS[road](sample, census.filter(pl.col("g") != "c"), x=["x", Cat("g")])
    assert "g_c" in [fe.term for fe in result.fixed_effects]


# --- counts ---------------------------------------------------------------------------------

# Reading this frame would fail on the missing columns: the counts are checked first.
NOWHERE = pl.LazyFrame({"a": [1.0]})


@pytest.mark.parametrize("value", [0, -1, 2.5, True, "100", None])
def test_eblup_bootstrap_needs_a_whole_positive_number_of_replicates(value):
    with pytest.raises(ValueError, match=rf"^n_reps={value!r} is not a valid number of bootstrap replicates"):
        UnitLevel(NOWHERE).eblup("y", ["x"], "area", NOWHERE, mse="bootstrap", n_reps=value)


@pytest.mark.parametrize(
    "name, value",
    [("n_reps", -1), ("n_reps", 2.5), ("n_reps", True), ("n_reps", "10"),
     ("n_mc", 0), ("n_mc", -1), ("n_mc", 2.5), ("n_mc", False), ("n_mc", None)],
)
def test_ebp_counts_are_checked_before_any_data_is_read(name, value):
    with pytest.raises(ValueError, match=rf"^{name}={value!r} is not a valid number"):
        UnitLevel(NOWHERE).ebp("y", x="x", area="area", pop_data=NOWHERE, threshold=1.0, **{name: value})


def test_analytical_eblup_ignores_n_reps(frames):
    sample, census = frames
    assert _eblup(sample, census, n_reps=0).prediction


# --- identifiability --------------------------------------------------------------------------


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "layout, words",
    [("one-unit-per-area", "exactly one unit"), ("one-area", "holds one area")],
)
def test_variance_components_the_data_cannot_separate_are_refused(frames, road, layout, words):
    sample, census = frames
    if layout == "one-unit-per-area":
        sample = sample.group_by("area", maintain_order=True).head(1)
    else:
        sample = sample.filter(pl.col("area") == 1)
    err = _error(ROADS[road], sample, census, x="x")
    assert err.title == "Variance components not identifiable"
    assert words in err.detail


# --- area identifiers -------------------------------------------------------------------------


def _text_ids(frame, ids):
    return frame.with_columns(pl.col("area").replace_strict(list(range(1, M_AREAS + 1)), ids, return_dtype=pl.String))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("where", ["sample", "population"])
@pytest.mark.parametrize("ids, shown", [(["01", "1"], "'01' and '1'"), (["1.0", "1"], "'1' and '1.0'")])
def test_identifiers_of_one_frame_that_read_alike_are_refused(frames, road, where, ids, shown):
    sample, census = frames
    labels = [*ids, "3", "4", "5", "6"]
    if where == "sample":
        sample = _text_ids(sample, labels)
        census = _text_ids(census, ["1", "2", "3", "4", "5", "6"])
    else:
        census = _text_ids(census, labels)
        sample = _text_ids(sample, ["1", "2", "3", "4", "5", "6"])
    err = _error(ROADS[road], sample, census)
    assert err.title == "Colliding area identifiers"
    assert shown in err.detail
    assert ("of the sample" if where == "sample" else "pop_data" if road == "eblup" else "population data") in err.detail


NESTED = {
    "List": pl.concat_list("area"),
    "Array": pl.concat_list("area").list.to_array(1),
    "Struct": pl.struct("area"),
}


def _nested_area(frame, dtype):
    if dtype == "Object":
        return frame.with_columns(pl.Series("area", [(a,) for a in frame["area"]], dtype=pl.Object))
    return frame.with_columns(NESTED[dtype].alias("area"))


@pytest.mark.parametrize("fit", ["census", "aggregated", "ebp"])
@pytest.mark.parametrize("where", ["sample", "population"])
@pytest.mark.parametrize("dtype", ["List", "Array", "Struct", "Object"])
def test_area_column_of_a_nested_type_is_refused(frames, fit, where, dtype):
    sample, census = frames
    if fit == "aggregated":
        census = census.group_by("area").agg(pl.len().alias("N"), pl.col("x", "w").mean())
    if where == "sample":
        sample = _nested_area(sample, dtype)
    else:
        census = _nested_area(census, dtype)
    road = _ebp if fit == "ebp" else _eblup
    err = _error(road, sample, census, **(dict(pop_size="N") if fit == "aggregated" else {}))
    assert err.title == "Unusable area identifiers"
    frame = "the sample" if where == "sample" else "population data" if fit == "ebp" else "pop_data"
    assert err.detail.startswith(f"The area column 'area' of {frame} is of type {dtype}")


# Distinct integers of which four fall together as floats; as text, 10 comes before 9.
BIG_IDS = [9, 10, 2**53 + 1, 2**53 + 2, 2**53 + 3, 2**53 + 4]


def _big_ids(frame):
    return frame.with_columns(pl.col("area").replace_strict(list(range(1, M_AREAS + 1)), BIG_IDS))


@pytest.mark.parametrize("road", ROADS)
def test_integer_identifiers_beyond_2_53_order_the_results_by_area(frames, road):
    result = ROADS[road](*(_big_ids(f) for f in frames))
    per_area = 2 if road == "ebp" else 1
    expected = [area for area in BIG_IDS for _ in range(per_area)]
    assert [p.area for p in result.prediction] == expected
    assert result.to_polars("predictions")["area"].to_list() == expected
    if road == "eblup":
        # The estimates are those of the same areas under small identifiers.
        np.testing.assert_allclose(_rows(result, "pred"), _rows(_eblup(*frames), "pred"), rtol=1e-10)


@pytest.mark.parametrize(
    "fit, options, frames_of, listed",
    [
        ("eblup", {}, lambda s, c: (s.with_columns(pl.lit(float("inf")).alias("w")), c),
         "area(s) 9, 10, 9007199254740993, 9007199254740994, 9007199254740995 and 1 more"),
        ("ebp", {}, lambda s, c: (s.with_columns(pl.lit(float("nan")).alias("x")), c),
         f"{M_AREAS * N_SMP} NaN in 'x' (area(s) 9, 10, 9007199254740993, 9007199254740994, 9007199254740995 "
         "and 1 more)"),
        ("eblup", dict(pop_size="N"),
         lambda s, c: (s, c.group_by("area").agg(pl.col("x", "w").mean(), pl.lit(-1).alias("N"))),
         "for area(s) 9 (N=-1), 10 (N=-1), 9007199254740993 (N=-1), 9007199254740994 (N=-1), "
         "9007199254740995 (N=-1), 9007199254740996 (N=-1)."),
        ("eblup", dict(pop_size="N"),
         lambda s, c: (s, c.group_by("area").agg(pl.col("w").mean(), pl.lit(None, pl.Float64).alias("x"),
                                                 pl.len().alias("N"))),
         "have no value for area(s) 9, 10, 9007199254740993, 9007199254740994, 9007199254740995, "
         "9007199254740996."),
    ],
    ids=["sample-infinities", "sample-nan", "population-sizes", "population-means"],
)
def test_messages_list_the_areas_in_the_results_order(frames, fit, options, frames_of, listed):
    err = _error(ROADS[fit], *frames_of(*(_big_ids(f) for f in frames)), **options)
    assert listed in err.detail


def test_colliding_identifiers_are_listed_in_the_results_order(frames):
    sample, census = frames
    err = _error(_eblup, _text_ids(sample, ["10", "010", "9", "09", "5", "6"]), census)
    assert "as text: '09' and '9', '010' and '10'. " in err.detail


def test_identifiers_still_match_across_frames(frames):
    sample, census = frames
    padded = _text_ids(sample, ["001", "002", "003", "004", "005", "006"])
    np.testing.assert_array_equal(_rows(_eblup(padded, census), "pred"), _rows(_eblup(sample, census), "pred"))


# --- outcome and covariate values -----------------------------------------------------------


def _set(frame, column, value, row=5):
    return frame.with_columns(
        pl.when(pl.int_range(pl.len()) == row).then(value).otherwise(pl.col(column)).alias(column)
    )


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "column, value, drop_nulls, title, words",
    [
        ("y", float("nan"), True, "Input data contains NaNs", ["1 NaN in 'y' (area(s) 2)", "NaN is not a null"]),
        ("x", float("nan"), True, "Input data contains NaNs", ["1 NaN in 'x' (area(s) 2)", "NaN is not a null"]),
        ("y", None, False, "Input data contains NaNs", ["1 null(s) in 'y' (area(s) 2)", "drop_nulls=True"]),
        ("w", None, False, "Input data contains NaNs", ["1 null(s) in 'w' (area(s) 2)", "drop_nulls=True"]),
        ("y", float("inf"), False, "Infinite values", ["Column 'y' is infinite for area(s) 2"]),
        ("w", float("-inf"), False, "Infinite values", ["Column 'w' is infinite for area(s) 2"]),
    ],
)
def test_missing_and_infinite_values_name_the_column(frames, road, column, value, drop_nulls, title, words):
    sample, census = frames
    err = _error(ROADS[road], _set(sample, column, value), census, drop_nulls=drop_nulls)
    assert err.title == title
    for word in words:
        assert word in err.detail


@pytest.mark.parametrize("road", ROADS)
def test_constant_outcome_is_named(frames, road):
    sample, census = frames
    err = _error(ROADS[road], sample.with_columns(y=pl.lit(3.0)), census)
    assert err.title == "Constant outcome"
    assert "'y' is 3.0" in err.detail


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("where", ["sample", "population"])
def test_text_covariate_is_refused_with_the_categorical_hint(frames, road, where):
    sample, census = frames
    # Numeric text: a quiet conversion would hide that the column is text.
    as_text = pl.col("w").round(3).cast(pl.String)
    sample, census = (sample.with_columns(as_text), census) if where == "sample" else (sample, census.with_columns(as_text))
    err = _error(ROADS[road], sample, census)
    assert err.title == "Non-numeric columns"
    assert "'w' (String)" in err.detail and "Cat(<name>)" in err.detail


@pytest.mark.parametrize("road", ROADS)
def test_boolean_covariate_counts_as_0_and_1(frames, road):
    sample, census = frames
    flag = (pl.col("w") > 1).alias("w")
    as_bool = ROADS[road](sample.with_columns(flag), census.with_columns(flag))
    as_float = ROADS[road](sample.with_columns(flag.cast(pl.Float64)), census.with_columns(flag.cast(pl.Float64)))
    np.testing.assert_allclose(_rows(as_bool, "pred"), _rows(as_float, "pred"), rtol=1e-12)


# --- column names -------------------------------------------------------------------------------

INTERNAL_NAMES = ["n_i", "N_i", "y_bar_s", "x_smp", "_orvo_sae_area_label", "_orvo_sae_area_label_sum_0", "ids"]


@pytest.fixture(scope="module")
def plain_fits(frames):
    sample, census = frames
    aggregated = census.group_by("area").agg(pl.len().alias("N"), pl.col("x", "w").mean())
    return {
        "census": _eblup(sample, census),
        "aggregated": _eblup(sample, aggregated, pop_size="N"),
        "ebp": _ebp(sample, census),
    }


@pytest.mark.parametrize("name", INTERNAL_NAMES)
@pytest.mark.parametrize("fit", ["census", "aggregated", "ebp"])
def test_any_covariate_name_gives_the_same_fit(frames, plain_fits, name, fit):
    sample, census = frames
    sample, census = sample.rename({"w": name}), census.rename({"w": name})
    if fit == "census":
        result = _eblup(sample, census, x=["x", name])
    elif fit == "aggregated":
        aggregated = census.group_by("area").agg(pl.len().alias("N"), pl.col("x", name).mean())
        result = _eblup(sample, aggregated, x=["x", name], pop_size="N")
    else:
        result = _ebp(sample, census, x=["x", name])
    plain = plain_fits[fit]
    assert [fe.term for fe in result.fixed_effects] == ["Intercept", "x", name]
    for field in ("pred", "mse"):
        np.testing.assert_allclose(_rows(result, field), _rows(plain, field), rtol=1e-12)
    np.testing.assert_allclose([fe.est for fe in result.fixed_effects], [fe.est for fe in plain.fixed_effects],
                               rtol=1e-12)


@pytest.mark.parametrize("name", ["n_i", "N_i", "y_bar_s"])
def test_any_area_or_size_column_name_gives_the_same_eblup(frames, plain_fits, name):
    sample, census = frames
    aggregated = census.group_by("area").agg(pl.len().alias(name), pl.col("x", "w").mean())
    result = _eblup(sample, aggregated, pop_size=name)
    np.testing.assert_allclose(_rows(result, "pred"), _rows(plain_fits["aggregated"], "pred"), rtol=1e-12)
    renamed = _eblup(sample.rename({"area": name}), census.rename({"area": name}), area=name)
    np.testing.assert_allclose(_rows(renamed, "pred"), _rows(plain_fits["census"], "pred"), rtol=1e-12)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("x, named", [(["x", "x"], "'x' (a covariate and a covariate)"),
                                      (["x", "y"], "'y' (the outcome and a covariate)"),
                                      (["area", "x"], "'area' (the area and a covariate)")])
def test_a_column_used_twice_is_refused(frames, road, x, named):
    sample, census = frames
    with pytest.raises(ValueError, match="appear more than once") as info:
        ROADS[road](sample, census, x=x)
    assert named in str(info.value)


# --- population sizes -----------------------------------------------------------------------


def test_analytical_eblup_does_not_read_the_census_sizes(frames, plain_fits):
    # An extract of the census smaller than the sample: its sizes are never used,
    # its covariate means are.
    sample, census = frames
    extract = census.group_by("area", maintain_order=True).head(N_SMP - 1)
    result = _eblup(sample, extract)
    assert len(result.prediction) == M_AREAS


def test_unit_sizes_take_the_bootstrap_to_an_infinite_population(frames, caplog):
    sample, census = frames
    aggregated = census.group_by("area").agg(pl.lit(1).alias("N"), pl.col("x", "w").mean())
    with caplog.at_level(logging.INFO):
        result = _eblup(sample, aggregated, pop_size="N", mse="bootstrap", n_reps=20, rstate=1)
    assert "BHF Bootstrap: Using Infinite Population Assumption." in caplog.text
    assert np.all(_rows(result, "mse") > 0)


@pytest.mark.parametrize("size", [-1.0, float("nan"), float("inf")])
def test_impossible_sizes_are_refused_without_a_bootstrap(frames, size):
    sample, census = frames
    aggregated = census.group_by("area").agg(pl.len().cast(pl.Float64).alias("N"), pl.col("x", "w").mean())
    err = _error(_eblup, sample, _set(aggregated, "N", size, row=0), pop_size="N")
    assert err.title == "Invalid population sizes"
    assert "The population size column 'N' is missing, NaN, infinite or negative" in err.detail


# --- options and annotations --------------------------------------------------------------------


@pytest.mark.parametrize("value", [None, 5])
def test_option_error_quotes_the_text_form_of_a_value_that_is_not_text(value):
    # Options are text: any other value is read by its text form, which the message quotes.
    with pytest.raises(ValueError, match=rf"^method='{value}' is not recognised"):
        UnitLevel(NOWHERE).eblup("y", ["x"], "area", NOWHERE, method=value)


@pytest.mark.parametrize(
    "method, parameter, annotation",
    [(UnitLevel.eblup, "method", str), (UnitLevel.eblup, "mse", str),
     # None: the transformation an EBLUP's or Fay-Herriot's statistics name, none.
     (UnitLevel.ebp, "transformation", str | None),
     (AreaLevel.fh, "method", str), (AreaLevel.fh, "mse", str)],
)
def test_case_insensitive_options_are_annotated_as_text(method, parameter, annotation):
    # A literal of the lower-case spellings would make a type checker reject "REML".
    assert inspect.signature(method).parameters[parameter].annotation == annotation


def test_parent_standin_is_typed():
    assert importlib.resources.files("orvo").joinpath("py.typed").is_file()
