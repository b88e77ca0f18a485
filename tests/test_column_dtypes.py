"""Columns as users store them: an outcome, covariates or census columns held as
integers (a CSV of whole currency units), Float32 (a Parquet file in single precision)
or Decimal (a database's NUMERIC column) fit as the same values cast to Float64, bit
for bit, on every road. One design leaves a covariate out as a repeat (x2 = 2·x1), so
that every check at the boundary meets every type."""

import decimal

import msgspec
import numpy as np
import polars as pl
import pytest

from orvo_sae import AreaLevel, UnitLevel

M_AREAS, N_SMP, N_POP = 8, 5, 12

INTEGERS = [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.UInt8, pl.UInt16, pl.UInt32, pl.UInt64]
DTYPES = [*INTEGERS, pl.Float32, pl.Decimal(12, 2)]
# x2 = 2·x1 on the sample and in the census: the fit leaves it out as a repeat.
COVARIATES = ["x1", "x2", "x3"]


def _stored(values: np.ndarray, dtype: pl.DataType, name: str, fraction: float) -> pl.Series:
    """Whole numbers as `dtype` holds them: as they are in an integer type, with a
    `fraction` added in Float32 and Decimal, whose Float64 casts are then values of
    their own (a float32's, two decimals')."""
    if dtype in INTEGERS:
        return pl.Series(name, values.astype(np.int64)).cast(dtype)
    if dtype == pl.Float32:
        return pl.Series(name, values + fraction).cast(pl.Float32)
    texts = [f"{v:.0f}" for v in values]
    cents = f"{fraction:.2f}"[1:]
    return pl.Series(name, [decimal.Decimal(t + cents) for t in texts], dtype=dtype)


def _frame(area, y, x1, x3, dtype, columns) -> pl.DataFrame:
    """The units with `columns` (of y and the covariates) stored as `dtype`, the others
    in Float64; x2 is twice x1, computed in x1's type."""
    stored = {
        "y": _stored(y, dtype, "y", 0.37) if "y" in columns else pl.Series("y", y, pl.Float64),
        "x1": _stored(x1, dtype, "x1", 0.1) if "x1" in columns else pl.Series("x1", x1, pl.Float64),
        "x3": _stored(x3, dtype, "x3", 0.55) if "x3" in columns else pl.Series("x3", x3, pl.Float64),
    }
    frame = pl.DataFrame({"area": area, **{k: v for k, v in stored.items() if k != "y" or y is not None}})
    return frame.with_columns((pl.col("x1") * 2).cast(frame.schema["x1"]).alias("x2"))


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
    return area, y, x1, x3, sampled


def _frames(units, dtype, role):
    """The sample and the census with the columns of `role` stored as `dtype`."""
    area, y, x1, x3, sampled = units
    on_sample = {"outcome": ["y"], "covariates": ["x1", "x3"], "census": []}[role]
    in_census = ["x1", "x3"] if role == "census" else []
    sample = _frame(area[sampled], y[sampled], x1[sampled], x3[sampled], dtype, on_sample)
    census = _frame(area, None, x1, x3, dtype, in_census)
    return sample, census


def _as_float64(frame: pl.DataFrame) -> pl.DataFrame:
    return frame.with_columns(pl.exclude("area").cast(pl.Float64))


def _areas(units, dtype, role):
    """One row per area: the sample's mean outcome rounded to whole numbers, its
    sampling variance and the mean of x3, the columns of `role` stored as `dtype`."""
    area, y, x1, x3, sampled = units
    frame = (
        pl.DataFrame({"area": area[sampled], "y": y[sampled], "x3": x3[sampled]})
        .group_by("area", maintain_order=True)
        .agg(pl.col("y").mean().round(), (pl.col("y").var() / N_SMP).alias("var"), pl.col("x3").mean().round())
    )
    column = {"outcome": "y", "covariates": "x3"}[role]
    fraction = {"outcome": 0.37, "covariates": 0.55}[role]
    return frame.with_columns(_stored(frame[column].to_numpy(), dtype, column, fraction))


def _ebp(sample, census, transformation):
    return UnitLevel(sample).ebp(
        "y", x=COVARIATES, area="area", pop_data=census, transformation=transformation,
        indicators=["mean", "headcount"], threshold=20.0, n_mc=4, n_reps=2, rstate=7,
    )


def _eblup(sample, census):
    return UnitLevel(sample).eblup("y", x=COVARIATES, area="area", pop_data=census)


def _fh(data):
    return AreaLevel(data).fh("y", x=["x3"], area="area", variance="var")


def _numbers(result) -> list:
    """Every field of a result, NaN as a text so that equal results compare equal."""
    def plain(value):
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if isinstance(value, list):
            return [plain(v) for v in value]
        if isinstance(value, float) and value != value:
            return "nan"
        return value

    return plain(msgspec.to_builtins(result, enc_hook=repr))


ROLES = [
    *(("ebp", kind, role) for kind in ("none", "log", "boxcox") for role in ("outcome", "covariates", "census")),
    ("eblup", None, "outcome"),
    ("eblup", None, "covariates"),
    ("eblup", None, "census"),
    ("fh", None, "outcome"),
    ("fh", None, "covariates"),
]


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize(("fit", "transformation", "role"), ROLES, ids=lambda v: str(v))
def test_a_stored_type_fits_as_its_values_in_float64(units, caplog, fit, transformation, role, dtype):
    if fit == "fh":
        data = _areas(units, dtype, role)
        result, reference = _fh(data), _fh(_as_float64(data))
    else:
        sample, census = _frames(units, dtype, role)
        call = (lambda s, c: _ebp(s, c, transformation)) if fit == "ebp" else _eblup
        result, reference = call(sample, census), call(_as_float64(sample), _as_float64(census))
    assert _numbers(result) == _numbers(reference)
