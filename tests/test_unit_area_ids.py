"""Area identifiers of the unit-level fits: standardised text, label frames and label maps."""

import datetime

import polars as pl
import pytest

import numpy as np

from orvo_sae.models._ebp import _ebp_population
from orvo_sae.models._inputs import _area_codes
from orvo_sae.models.unit import (
    _LABEL,
    _area_labels,
    _label_map,
    _standardize_area_col,
)


def _standardised(values, dtype=None):
    lf = pl.LazyFrame({"area": values}, schema={"area": dtype} if dtype else None)
    return _standardize_area_col(lf, "area").collect()["area"].to_list()


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([7], pl.Int64, ["7"]),
        ([7.0], pl.Float64, ["7"]),
        (["7", "007", "7.0", " 7 ", "007.0"], pl.Utf8, ["7"] * 5),
        (["7.00", "7.5", "-07"], pl.Utf8, ["7.00", "7.5", "-07"]),
        (["0", "00", "0.0"], pl.Utf8, ["0", "0", "0"]),
        ([0.0], pl.Float64, ["0"]),
        (["0A", "00A"], pl.Utf8, ["0A", "0A"]),
        ([None, "3"], pl.Utf8, [None, "3"]),
        ([datetime.date(2024, 1, 5)], pl.Date, ["2024-01-05"]),
    ],
    ids=[
        "int",
        "float",
        "text-forms",
        "kept",
        "zeros",
        "float-zero",
        "zero-letter",
        "null",
        "date",
    ],
)
def test_standardised_identifier(values, dtype, expected):
    assert _standardised(values, dtype) == expected


def test_standardisation_replaces_only_the_area_column():
    lf = pl.LazyFrame({"area": ["007", "7"], "x": [1.5, 2.5]})
    out = _standardize_area_col(lf, "area")
    assert isinstance(out, pl.LazyFrame)
    assert out.collect().to_dict(as_series=False) == {"area": ["7", "7"], "x": [1.5, 2.5]}


@pytest.mark.parametrize(
    "values, dtype, ids, labels",
    [
        (["7", "007"], pl.Utf8, ["7"], ["007"]),
        ([10, 2, 1, 2], pl.Int64, ["1", "2", "10"], [1, 2, 10]),
        ([7.0, 3.0], pl.Float64, ["3", "7"], [3.0, 7.0]),
        (["b", None, "a"], pl.Utf8, [None, "a", "b"], [None, "a", "b"]),
        (
            [datetime.date(2024, 2, 1), datetime.date(2023, 12, 31)],
            pl.Date,
            ["2023-12-31", "2024-02-01"],
            [datetime.date(2023, 12, 31), datetime.date(2024, 2, 1)],
        ),
    ],
    ids=["first-sorted-wins", "integers", "floats", "null-first", "dates"],
)
def test_label_frame_keeps_caller_values_and_type(values, dtype, ids, labels):
    frame = _area_labels(pl.LazyFrame({"area": values}, schema={"area": dtype}), "area").collect()
    assert frame.columns == ["area", _LABEL]
    assert frame.schema["area"] == pl.Utf8
    assert frame.schema[_LABEL] == dtype
    assert frame["area"].to_list() == ids
    assert frame[_LABEL].to_list() == labels
    assert _label_map(frame, "area") == dict(zip(ids, labels))


def test_label_map_of_empty_frame_is_empty():
    empty = _area_labels(pl.LazyFrame({"area": []}, schema={"area": pl.Int64}), "area").collect()
    assert _label_map(empty, "area") == {}


@pytest.mark.parametrize(
    "values, dtype",
    [
        (["8", "007", "10", " 7 ", "7.0", "08", "10"], pl.Utf8),
        ([3.0, 10.0, 3.5, 10.0, 2.0], pl.Float64),
        ([datetime.date(2024, 2, 1), datetime.date(2023, 12, 31), datetime.date(2024, 2, 1)], pl.Date),
    ],
    ids=["text-forms", "floats", "dates"],
)
def test_area_codes_index_the_sorted_standardised_identifiers(values, dtype):
    series = pl.Series("area", values, dtype=dtype)
    areas, rows = _area_codes(series)
    # Row by row, the standardisation the frames get.
    expected = _standardised(values, dtype)
    assert list(areas) == sorted(set(expected))
    assert rows.dtype == np.int64
    assert [areas[r] for r in rows] == expected


def test_census_units_are_grouped_by_area_in_frame_order():
    # Within one frame, identifiers written differently are refused (two areas
    # would merge); across frames they match (see the tests above).
    census = pl.DataFrame({"area": [" 7", "8", " 7", " 7", "8", " 7"], "x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    pop = _ebp_population(census, "area", [pl.col("x")], ["x"], False)
    assert list(pop.areas) == ["7", "8"]
    np.testing.assert_array_equal(pop.counts, [4, 2])
    np.testing.assert_array_equal(pop.X[:, 0], [1.0, 3.0, 4.0, 6.0, 2.0, 5.0])
    np.testing.assert_array_equal(pop.offsets, [0, 4, 6])
    assert _label_map(pop.labels, "area") == {"7": " 7", "8": "8"}
