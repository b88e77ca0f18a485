"""Area identifiers of the unit-level fits: standardised text, label frames and label maps."""

import datetime

import polars as pl
import pytest

from orvo_sae.models.unit import _LABEL, _area_labels, _label_map, _standardize_area_col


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
