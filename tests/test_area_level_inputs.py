"""AreaLevel.fh on bad input: a clear ModelError naming the column, the areas and the fix."""

from pathlib import Path

import jax

# The models package switches JAX to 64-bit before it loads the area model.
jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pytest  # noqa: E402
from orvo import Cat, ModelError  # noqa: E402

from orvo_sae.models.area import AreaLevel  # noqa: E402

DATA = Path(__file__).parent / "data"


@pytest.fixture(scope="module")
def milk():
    return pl.read_csv(DATA / "milk.csv").with_columns(
        (pl.col("SmallArea") * 0.37 % 1.0).alias("z")
    )


def _fh(data, **kwargs):
    spec = dict(x=[Cat("MajorArea"), "z"], area="SmallArea", variance="var")
    spec.update(kwargs)
    return AreaLevel(data).fh("yi", **spec)


def _set(data, column, areas, value):
    """`column` replaced by `value` in the rows of `areas`."""
    return data.with_columns(
        pl.when(pl.col("SmallArea").cast(pl.Int64).is_in(areas))
        .then(pl.lit(value))
        .otherwise(pl.col(column))
        .alias(column)
    )


def _error(data, **kwargs):
    with pytest.raises(ModelError) as info:
        _fh(data, **kwargs)
    return info.value


# --- area identifiers -------------------------------------------------------------


def test_duplicate_area_ids_name_the_repeated_ids_and_counts(milk):
    data = pl.concat([milk, milk.filter(pl.col("SmallArea") <= 7), milk.head(1)])
    err = _error(data)
    assert err.title == "Duplicate area identifiers"
    assert err.detail.startswith(
        "The area column 'SmallArea' repeats 7 identifier(s): 1 (3 rows), 2 (2 rows), "
        "3 (2 rows), 4 (2 rows), 5 (2 rows) and 2 more."
    )
    assert "one row per area" in err.detail


@pytest.mark.parametrize("dtype", [pl.Int64, pl.Float64, pl.String])
def test_null_area_id_is_an_error_naming_the_area_column(milk, dtype):
    data = milk.with_columns(pl.col("SmallArea").cast(dtype))
    missing = float("nan") if dtype == pl.Float64 else None
    data = data.with_columns(
        pl.when(pl.int_range(pl.len()).is_in([2, 30])).then(pl.lit(missing, dtype=dtype))
        .otherwise(pl.col("SmallArea")).alias("SmallArea")
    )
    err = _error(data)
    assert err.title == "Missing area identifiers"
    assert err.detail == (
        "The area column 'SmallArea' is null or NaN in 2 row(s) (row index 2, 30). Fill in "
        "the identifiers, or pass drop_nulls=True to drop those rows."
    )


# --- missing values and drop_nulls ----------------------------------------------------


@pytest.mark.parametrize("missing", [None, float("nan")], ids=["null", "nan"])
@pytest.mark.parametrize("column", ["yi", "var", "z"])
def test_missing_value_is_an_error_naming_column_and_areas(milk, column, missing):
    err = _error(_set(milk, column, [4, 9], missing))
    assert err.title == "Input data contains NaNs"
    assert err.detail == (
        f"Missing values (null or NaN) in column '{column}' for area(s) 4, 9. Pass "
        "drop_nulls=True to drop those rows, or fill them in."
    )


def test_missing_values_in_several_columns_are_all_named(milk):
    data = _set(_set(milk, "yi", [4], None), "MajorArea", [9], None)
    err = _error(data)
    assert err.detail.startswith(
        "Missing values (null or NaN) in column 'yi' for area(s) 4; in column 'MajorArea_2' "
        "for area(s) 9; in column 'MajorArea_3' for area(s) 9"
    )


@pytest.fixture(scope="module")
def without_areas_4_and_9(milk):
    return _fh(milk.filter(~pl.col("SmallArea").is_in([4, 9])))


@pytest.mark.parametrize(
    "column, missing",
    [("SmallArea", None), ("yi", None), ("yi", float("nan")), ("var", float("nan")),
     ("z", float("nan")), ("MajorArea", None), ("SmallArea", float("nan"))],
)
def test_drop_nulls_drops_null_and_nan_rows(milk, without_areas_4_and_9, column, missing):
    data = milk
    if column == "SmallArea" and missing is not None:
        data = data.with_columns(pl.col("SmallArea").cast(pl.Float64))
    res = _fh(_set(data, column, [4, 9], missing), drop_nulls=True)
    expected = without_areas_4_and_9
    assert [p.area for p in res.prediction] == [p.area for p in expected.prediction]
    np.testing.assert_allclose(
        [p.pred for p in res.prediction], [p.pred for p in expected.prediction], rtol=1e-12
    )
    assert res.stats.sigma_u == pytest.approx(expected.stats.sigma_u, rel=1e-12)


# --- values -----------------------------------------------------------------------


@pytest.mark.parametrize("value", [-0.01, float("inf"), float("-inf")])
def test_impossible_sampling_variance_names_the_areas(milk, value):
    err = _error(_set(milk, "var", [6, 11], value))
    assert err.title == "Invalid sampling variances"
    assert err.detail.startswith(
        f"The variance column 'var' is negative or infinite for area(s) 6 ({value}), "
        f"11 ({value}). Sampling variances must be finite and at least 0"
    )


@pytest.mark.parametrize("column", ["yi", "z"])
def test_infinite_estimate_or_covariate_names_the_areas(milk, column):
    err = _error(_set(milk, column, [8], float("inf")))
    assert (err.title, err.detail.split(". ")[0]) == (
        "Infinite values", f"Column '{column}' is infinite for area(s) 8"
    )


def test_zero_sampling_variance_is_allowed_and_returns_the_direct_estimate(milk):
    res = _fh(_set(milk, "var", [5], 0.0))
    area5 = next(p for p in res.prediction if p.area == 5)
    # D = 0: the area's own estimate is exact, so gamma = 1 and every MSE term vanishes.
    assert area5.pred == pytest.approx(milk.filter(pl.col("SmallArea") == 5)["yi"][0], rel=1e-12)
    assert area5.mse == 0.0


def test_text_covariate_names_the_column_and_the_categorical_term(milk):
    data = milk.with_columns(pl.lit("a").alias("flag"))
    err = _error(data, x=["z", "flag"])
    assert err.title == "Non-numeric columns"
    assert err.detail.startswith("Column(s) 'flag' (String) do not hold numbers.")
    assert "Cat(<name>)" in err.detail


# --- sizes ------------------------------------------------------------------------


@pytest.mark.parametrize("n_areas", [3, 4])
def test_too_few_areas_for_the_fixed_effects(milk, n_areas):
    # Four fixed effects: the intercept, z and the dummies of a two-level MajorArea.
    data = milk.head(n_areas).with_columns(
        pl.Series("MajorArea", [1, 2, 1, 2][:n_areas]),
        pl.Series("w", [0.3, 0.1, 0.7, 0.2][:n_areas]),
    )
    err = _error(data, x=[Cat("MajorArea"), "z", "w"])
    assert err.title == "Too few areas"
    assert err.detail.startswith(f"{n_areas} areas is not more than 4 fixed effects")


@pytest.mark.parametrize("n_reps", [0, -5, 2.5, "100", True, None])
def test_bootstrap_needs_a_whole_positive_number_of_replicates(n_reps):
    # Collecting this query would fail on the missing columns: n_reps is checked first.
    model = AreaLevel(pl.LazyFrame({"a": [1.0]}))
    with pytest.raises(ValueError) as info:
        model.fh("yi", x=["z"], area="SmallArea", variance="var", mse="bootstrap", n_reps=n_reps)
    assert str(info.value).startswith(f"n_reps={n_reps!r} is not a valid number")
    assert model.fitted is None
