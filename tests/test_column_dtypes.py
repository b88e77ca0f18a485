"""Columns as users store them: an outcome, covariates or census columns held as
integers (a CSV of whole currency units), Float32 (a Parquet file in single precision)
or Decimal (a database's NUMERIC column) fit as the same values cast to Float64, bit
for bit, on every road. The unit-level design leaves a covariate out as a repeat
(x2 = 2·x1, computed in the stored type), so that every check at the boundary, that of
the repeats in the census included, meets every type."""

import decimal

import msgspec
import numpy as np
import polars as pl
import pytest
from orvo import ModelError

from orvo_sae import AreaLevel, UnitLevel

M_AREAS, N_SMP, N_POP = 8, 5, 12

INTEGERS = [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64]
DTYPES = [*INTEGERS, pl.Float32, pl.Decimal(12, 2)]
COVARIATES = ["x1", "x2", "x3"]
# What Float32 and Decimal add to the whole numbers, so that their Float64 casts are
# values of their own (a float32's, two decimals'), not whole numbers; a size stays whole.
FRACTIONS = {"y": 0.37, "x1": 0.1, "x3": 0.55, "N": 0.0}


def _stored(name: str, values: np.ndarray, dtype: pl.DataType) -> pl.Series:
    """Whole numbers in `dtype`: as they are in an integer type, with the column's
    fraction added in Float32 and Decimal."""
    if dtype in INTEGERS:
        return pl.Series(name, values.astype(np.int64)).cast(dtype)
    if dtype == pl.Float32:
        return pl.Series(name, values + FRACTIONS[name]).cast(pl.Float32)
    cents = f"{FRACTIONS[name]:.2f}"[1:]
    return pl.Series(name, [decimal.Decimal(f"{v:.0f}{cents}") for v in values], dtype=dtype)


def _with_repeat(frame: pl.DataFrame) -> pl.DataFrame:
    """x2 = 2·x1, computed in x1's type: a repeat on the sample and in the census."""
    return frame.with_columns((pl.col("x1") * 2).cast(frame.schema["x1"]).alias("x2"))


def _frame(frame: pl.DataFrame, columns: list, dtype: pl.DataType, stored: list) -> pl.DataFrame:
    """The area and `columns` of `frame`, those in `stored` as `dtype`, the others as
    Float64, and the repeat x2 = 2·x1."""
    return _with_repeat(pl.DataFrame({"area": frame["area"], **{
        c: _stored(c, frame[c].to_numpy(), dtype) if c in stored else frame[c].cast(pl.Float64) for c in columns
    }}))


@pytest.fixture(scope="module")
def units():
    """Eight areas of twelve census units, five sampled in each: a positive whole-number
    outcome in 1…120 and small whole-number covariates, within every integer type."""
    rng = np.random.default_rng(5)
    area = np.repeat(np.arange(1, M_AREAS + 1), N_POP)
    x1 = rng.integers(0, 11, area.size).astype(float)
    x3 = rng.integers(0, 21, area.size).astype(float)
    u = rng.normal(0, 0.3, M_AREAS)[area - 1]
    y = np.clip(np.round(np.exp(2.5 + 0.1 * x1 + 0.03 * x3 + u + rng.normal(0, 0.4, area.size))), 1, 120)
    sampled = np.tile(np.arange(N_POP) < N_SMP, M_AREAS)
    return pl.DataFrame({"area": area, "y": y, "x1": x1, "x3": x3, "sampled": sampled})


def _unit_frames(units, dtype, role):
    """The sample and the census (units, or one row per area of means and sizes) with
    the columns of `role` stored as `dtype`, the others as Float64: the outcome, the
    sample's covariates, the census's, or "both" frames' covariates, whose recorded
    decimals the census's check of the repeat then reads in the stored type."""
    on_sample = {"outcome": ["y"], "covariates": ["x1", "x3"], "both": ["x1", "x3"]}.get(role, [])
    sample = _frame(units.filter("sampled"), ["y", "x1", "x3"], dtype, on_sample)
    if role == "area rows":
        means = units.group_by("area", maintain_order=True).agg(pl.len().alias("N"), pl.col("x1", "x3").mean().round())
        return sample, _frame(means, ["N", "x1", "x3"], dtype, ["N", "x1", "x3"])
    in_census = ["x1", "x3"] if role in ("census", "both") else []
    return sample, _frame(units, ["x1", "x3"], dtype, in_census)


def _area_rows(units, dtype, role):
    """One row per area: the sample's mean outcome rounded to whole numbers, its
    sampling variance and the mean of x3, the column of `role` stored as `dtype`."""
    direct = (
        units.filter("sampled")
        .group_by("area", maintain_order=True)
        .agg(pl.col("y").mean().round(), (pl.col("y").var() / N_SMP).alias("var"), pl.col("x3").mean().round())
    )
    column = {"outcome": "y", "covariates": "x3"}[role]
    return direct.with_columns(_stored(column, direct[column].to_numpy(), dtype))


def _as_float64(frame: pl.DataFrame) -> pl.DataFrame:
    return frame.with_columns(pl.exclude("area").cast(pl.Float64))


def _ebp(sample, census, transformation, threshold=20.0):
    return UnitLevel(sample).ebp(
        "y", x=COVARIATES, area="area", pop_data=census, transformation=transformation,
        indicators=["mean", "headcount"], threshold=threshold, n_mc=4, n_reps=2, rstate=7,
    )


def _eblup(sample, census, mse="analytical", pop_size=None):
    return UnitLevel(sample).eblup(
        "y", x=COVARIATES, area="area", pop_data=census, pop_size=pop_size, mse=mse, n_reps=2, rstate=7
    )


def _fh(data):
    return AreaLevel(data).fh("y", x=["x3"], area="area", variance="var")


def _fields(result) -> dict:
    """Every field of a result, a NaN as a text, so that equal results compare equal."""
    def plain(value):
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if isinstance(value, list):
            return [plain(v) for v in value]
        if isinstance(value, float) and value != value:
            return "nan"
        return value

    return plain(msgspec.to_builtins(result, enc_hook=repr))


# The fit, its transformation (the EBP's) or MSE (the EBLUP's), and the columns stored
# in the type under test.
UNIT_ROLES = ("outcome", "covariates", "census", "both")
CASES = [
    *(("ebp", kind, role) for kind in ("none", "log", "boxcox") for role in UNIT_ROLES),
    *(("eblup", "analytical", role) for role in (*UNIT_ROLES, "area rows")),
    ("eblup", "bootstrap", "outcome"),
    ("fh", "analytical", "outcome"),
    ("fh", "analytical", "covariates"),
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize(("fit", "option", "role"), CASES, ids=str)
def test_a_stored_type_fits_as_its_values_in_float64(units, fit, option, role, dtype):
    if fit == "fh":
        data = _area_rows(units, dtype, role)
        result, reference = _fh(data), _fh(_as_float64(data))
    else:
        sample, census = _unit_frames(units, dtype, role)
        if fit == "ebp":
            def call(s, c):
                return _ebp(s, c, option)
        else:
            def call(s, c):
                return _eblup(s, c, option, pop_size="N" if role == "area rows" else None)
        result, reference = call(sample, census), call(_as_float64(sample), _as_float64(census))
        assert [fe.term for fe in result.fixed_effects] == ["Intercept", "x1", "x3"]
    assert _fields(result) == _fields(reference)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_a_threshold_function_reads_the_outcome_as_stored(units, dtype):
    sample, census = _unit_frames(units, dtype, "outcome")
    seen = []

    def line(y):
        seen.append(y)
        return 20.0

    result = _ebp(sample, census, "log", threshold=line)
    assert _fields(result) == _fields(_ebp(_as_float64(sample), _as_float64(census), "log"))
    assert seen[0].tolist() == sample["y"].to_list()
    assert seen[0].dtype == sample["y"].to_numpy().dtype


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("fit", ["ebp", "eblup"])
def test_a_constant_outcome_of_any_type_is_named(units, fit, dtype):
    sample, census = _unit_frames(units.with_columns(pl.lit(40.0).alias("y")), dtype, "outcome")
    with pytest.raises(ModelError) as info:
        _ebp(sample, census, "log") if fit == "ebp" else _eblup(sample, census)
    assert info.value.title == "Constant outcome"
    assert f"Every sample value of 'y' is {float(sample['y'][0])!r}" in info.value.detail


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("fit", ["ebp", "eblup"])
def test_a_census_of_any_type_that_breaks_the_repeat_is_refused_by_area(units, fit, dtype):
    sample, census = _unit_frames(units, dtype, "both")
    census = census.with_columns(
        pl.when(pl.col("area") == 3).then(pl.col("x2") + 1).otherwise(pl.col("x2")).cast(census.schema["x2"])
    )
    with pytest.raises(ModelError) as info:
        _ebp(sample, census, "log") if fit == "ebp" else _eblup(sample, census)
    assert info.value.title == "Left-out covariate breaks its relation in the population"
    assert "Covariate 'x2' repeats a combination" in info.value.detail
    assert "the population of area(s) 3 departs" in info.value.detail
