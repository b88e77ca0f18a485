import copy
import datetime as dt
import decimal
import pickle
import re
import sys
from pathlib import Path

import msgspec
import numpy as np
import polars as pl
import pytest
from rich.console import Console
from rich.style import Style

import orvo_sae.core as core
from orvo_sae.core import (
    FixedEffect,
    OptimizationResult,
    RandomEffect,
    SAEPred,
    SAEResults,
    SAEStats,
)
from orvo_sae.core.containers import enc_hook


def make_stats(**overrides):
    fields = dict(
        method="REML", n_obs=30, n_areas=5, sigma_u=1.25, sigma_e=0.5,
        log_likelihood=-12.3, aic=30.1, bic=31.2, kic=32.3, icc=0.4,
    )
    fields.update(overrides)
    return SAEStats(**fields)


# The outcome scale of an EBP with an estimated Box-Cox parameter and a shift.
BOXCOX = dict(transformation="boxcox", boxcox_param=0.25123456, transform_shift=1.5)


def make_result(fixed=None, prediction=None, random=None, stats=None, **kwargs):
    if fixed is None:
        fixed = [
            FixedEffect("(Intercept)", 1.5, 0.25, 6.0, 0.04996, 1.01, 1.99),
            FixedEffect("x_[low]", -0.5, 0.2, -2.5, 0.05, -0.9, -0.1),
        ]
    if prediction is None:
        prediction = [SAEPred("a", 1.0, 0.1, 0.3, 0.4, 1.6), SAEPred("b", 2.0, 0.2, 0.2, 1.1, 2.9)]
    if random is None:
        random = RandomEffect("Area", "Normal", 1.5, 0.1)
    return SAEResults(
        level="Area Level", y="y", model_type="Fay-Herriot", stats=make_stats() if stats is None else stats,
        fixed_effects=fixed, random_effects=random, prediction=prediction, **kwargs,
    )


@pytest.fixture(autouse=True)
def _restore_class_width():
    yield
    SAEResults.set_default_print_width(None)


def test_core_exports_seven_names_in_order():
    assert core.__all__ == [
        "Indicator", "OptimizationResult", "SAEStats", "SAEPred",
        "FixedEffect", "RandomEffect", "SAEResults",
    ]


def test_pred_defaults_to_mean_and_to_dict_keeps_stored_values():
    value = np.float64(2.5)
    pred = SAEPred(area="01", pred=value, mse=0.1, cv=0.2, lci=1.0, uci=4.0)
    out = pred.to_dict()
    assert list(out) == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert out["indicator"] == "mean"
    assert out["pred"] is value


def test_stats_keep_their_ten_fields_and_add_the_outcome_scale_after_them():
    ten = ("REML", 30, 5, 1.25, 0.5, -12.3, 30.1, 31.2, 32.3, 0.4)
    assert SAEStats(*ten) == make_stats()
    assert SAEStats(*ten, "log", None, 0.0) == make_stats(transformation="log", transform_shift=0.0)
    assert SAEStats.__struct_fields__[10:] == ("transformation", "boxcox_param", "transform_shift")
    plain = make_stats()
    assert (plain.transformation, plain.boxcox_param, plain.transform_shift) == (None, None, None)


def test_value_records_are_frozen():
    with pytest.raises(AttributeError):
        make_stats().n_obs = 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.float64(1.5), 1.5),
        (np.float32(0.25), 0.25),
        (np.float16(0.5), 0.5),
        (np.int64(-3), -3),
        (np.int32(7), 7),
        (np.uint32(30), 30),
        (np.uint8(4), 4),
        (np.bool_(True), True),
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
        (pl.Int64(), "Int64"),
        (pl.Datetime("ms"), "Datetime(time_unit='ms', time_zone=None)"),
        (np.datetime64("2020-01-02"), dt.date(2020, 1, 2)),
        (np.datetime64("2020-01-02T03:04:05.000000001", "ns"), "2020-01-02T03:04:05.000000001"),
    ],
)
def test_enc_hook_converts_numpy_and_polars_values(value, expected):
    out = enc_hook(value)
    assert out == expected
    assert type(out) is type(expected)


def test_enc_hook_rejects_other_objects():
    class Opaque:
        pass

    with pytest.raises(TypeError) as err:
        enc_hook(Opaque())
    assert str(err.value) == f"Encoding objects of type {Opaque} is unsupported"


@pytest.mark.parametrize("area_dtype", [None, pl.Int64(), pl.Int64, pl.Object()])
def test_to_dict_drops_hidden_fields_and_converts_numpy(area_dtype):
    stats = make_stats(n_obs=np.uint32(30), n_areas=np.int64(5), sigma_u=np.float64(1.25),
                       icc=np.float32(0.5))
    result = make_result(_area_dtype=area_dtype, PRINT_WIDTH=80, _print_width=90)
    result = msgspec.structs.replace(result, stats=stats)
    result.prediction.append(SAEPred(np.int64(3), np.float64(1.0), np.array(0.5), 0.0, 0.0, 0.0))
    out = result.to_dict()

    assert list(out) == ["level", "y", "model_type", "stats", "fixed_effects",
                         "random_effects", "prediction"]
    assert out["stats"]["n_obs"] == 30 and type(out["stats"]["n_obs"]) is int
    assert type(out["stats"]["n_areas"]) is int
    assert type(out["stats"]["sigma_u"]) is float and type(out["stats"]["icc"]) is float
    assert out["prediction"][-1] == {"area": 3, "pred": 1.0, "mse": 0.5, "cv": 0.0, "lci": 0.0,
                                     "uci": 0.0, "indicator": "mean"}
    assert out["random_effects"] == {"term": "Area", "dist": "Normal", "est": 1.5, "se": 0.1}
    assert out["fixed_effects"][1]["term"] == "x_[low]"
    assert {k: out["stats"][k] for k in BOXCOX} == dict.fromkeys(BOXCOX)


def test_to_dict_stats_carry_the_outcome_scale():
    out = make_result(stats=make_stats(**BOXCOX)).to_dict()["stats"]
    assert list(out)[10:] == list(BOXCOX)
    assert {k: out[k] for k in BOXCOX} == BOXCOX


def test_to_polars_default_is_coefficient_table():
    frame = make_result().to_polars()
    assert frame.columns == ["term", "est", "se", "t_score", "p_value", "lci", "uci"]
    assert frame["term"].to_list() == ["(Intercept)", "x_[low]"]
    assert frame["est"].to_list() == [1.5, -0.5]


def test_to_polars_rejects_unknown_component_case_sensitively():
    with pytest.raises(ValueError) as err:
        make_result().to_polars("Fixed")
    assert str(err.value) == (
        "Invalid component 'Fixed'. Expected one of ['fixed', 'predictions', 'random', 'stats']."
    )


def test_to_polars_stats_is_one_row_of_every_statistic_in_field_order():
    transformed = make_result(stats=make_stats(**BOXCOX)).to_polars("stats")
    assert transformed.columns == list(SAEStats.__struct_fields__)
    assert transformed.rows(named=True) == [msgspec.structs.asdict(make_stats(**BOXCOX))]
    # Null where a fit has no transformation, typed alike so that fits stack.
    plain = make_result().to_polars("stats")
    assert plain.select(list(BOXCOX)).row(0) == (None, None, None)
    assert plain.schema == transformed.schema
    assert pl.concat([transformed, plain])["transformation"].to_list() == ["boxcox", None]


@pytest.mark.parametrize("term", ["Area", ["a", "b"]])
def test_to_polars_random_has_exactly_one_row(term):
    frame = make_result(random=RandomEffect(term, "Normal", 1.5, 0.1)).to_polars("random")
    assert frame.columns == ["term", "dist", "est", "se"]
    assert frame.height == 1
    assert frame["term"].to_list() == [term]


@pytest.mark.parametrize(
    "labels, dtype",
    [
        ([10, 2], pl.Int64()),
        ([np.uint32(10), np.uint32(2)], pl.UInt32()),
        (["01", "2"], pl.String()),
        ([dt.date(2020, 1, 2), dt.date(2019, 5, 6)], pl.Date()),
        ([dt.datetime(2020, 1, 2, 3, 4, 5, 6), dt.datetime(2019, 5, 6)], pl.Datetime("us")),
        ([dt.datetime(2020, 1, 2, 3), dt.datetime(2019, 5, 6)], pl.Datetime("ns", "UTC")),
        ([dt.time(12, 30), dt.time(1, 0)], pl.Time()),
        ([dt.timedelta(days=1), dt.timedelta(hours=3)], pl.Duration("us")),
        ([decimal.Decimal("1.50"), decimal.Decimal("2.25")], pl.Decimal(10, 2)),
        ([True, False], pl.Boolean()),
        (["north", "south"], pl.Categorical()),
        (["north", "south"], pl.Enum(["south", "north"])),
        ([1.5, 2.0], pl.Float32()),
    ],
)
def test_to_polars_predictions_restore_area_dtype(labels, dtype):
    if dtype == pl.Datetime("ns", "UTC"):
        labels = [label.replace(tzinfo=dt.timezone.utc) for label in labels]
    preds = [SAEPred(label, 1.0, 0.1, 0.3, 0.4, 1.6) for label in labels]
    frame = make_result(prediction=preds, _area_dtype=dtype).to_polars("predictions")
    assert frame.columns == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert frame.schema["area"] == dtype
    expected = pl.Series("area", [x.item() if isinstance(x, np.generic) else x for x in labels],
                         dtype=dtype)
    assert frame["area"].to_list() == expected.to_list()


def test_to_polars_predictions_without_dtype_keep_inferred_type():
    preds = [SAEPred(3, 1.0, 0.1, 0.3, 0.4, 1.6, indicator="Mean")]
    frame = make_result(prediction=preds).to_polars("predictions")
    assert frame.schema["area"] == pl.Int64
    assert frame["indicator"].to_list() == ["Mean"]


@pytest.mark.parametrize("component", ["fixed", "predictions"])
def test_to_polars_of_empty_lists_keeps_columns(component):
    result = make_result(fixed=[], prediction=[], _area_dtype=pl.Int64())
    frame = result.to_polars(component)
    assert frame.height == 0
    assert len(frame.columns) == 7


def test_to_polars_reads_every_row_for_types():
    # A float after many integer-valued cells must not break type inference.
    preds = [SAEPred(i, 1, 0, 0, 0, 0) for i in range(150)] + [SAEPred(150, 1.5, 0, 0, 0, 0)]
    frame = make_result(prediction=preds).to_polars("predictions")
    assert frame["pred"][-1] == 1.5


@pytest.mark.parametrize(
    "width, stored",
    [(None, None), (21, 21), ("120", 120), (99.9, 99), (np.int64(80), 80)],
)
def test_set_print_width_stores_converted_integer(width, stored):
    result = make_result(_print_width=50)
    assert result.set_print_width(width) is result
    assert result._print_width == stored
    assert type(result._print_width) is type(stored)


@pytest.mark.parametrize(
    "method, width, error, message",
    [
        ("set_print_width", 20, ValueError, "print width must be > 20 characters."),
        ("set_print_width", True, ValueError, "print width must be > 20 characters."),
        ("set_print_width", "wide", TypeError, "print width must be int or None; got 'wide'"),
        ("set_print_width", [80], TypeError, "print width must be int or None; got [80]"),
        ("set_default_print_width", 20, ValueError, "class print width must be > 20 characters."),
        ("set_default_print_width", "wide", TypeError,
         "class print width must be int or None; got 'wide'"),
    ],
)
def test_width_errors_keep_previous_value(method, width, error, message):
    result = make_result()
    result.set_print_width(50)
    SAEResults.set_default_print_width(60)
    target = result if method == "set_print_width" else SAEResults
    with pytest.raises(error) as err:
        getattr(target, method)(width)
    assert str(err.value) == message
    if error is TypeError:
        assert err.value.__cause__ is not None
    assert (result._print_width, SAEResults.PRINT_WIDTH) == (50, 60)


def test_class_width_is_shared_and_read_through_every_result():
    from orvo.ui.printing import resolve_width

    plain = make_result()
    own = make_result()
    own.set_print_width(40)
    assert SAEResults.set_default_print_width(80) is None
    assert SAEResults.PRINT_WIDTH == 80
    assert plain._print_width is None
    assert plain.PRINT_WIDTH == 80
    assert resolve_width(plain) == 80
    assert resolve_width(own) == 40  # a result's own width comes first

    SAEResults.set_default_print_width(None)
    assert plain.PRINT_WIDTH is None
    assert resolve_width(plain) != 80


def test_result_given_its_own_print_width_field_keeps_it():
    SAEResults.set_default_print_width(80)
    own = make_result(PRINT_WIDTH=60)
    assert own.PRINT_WIDTH == 60
    # Even a direct class assignment leaves the results' own fields intact.
    SAEResults.PRINT_WIDTH = 90
    assert (own.PRINT_WIDTH, make_result().PRINT_WIDTH, SAEResults.PRINT_WIDTH) == (60, 90, 90)
    own.PRINT_WIDTH = None
    assert own.PRINT_WIDTH == 90
    assert "PRINT_WIDTH=None" in repr(own)


def test_records_pickle_round_trip():
    result = make_result(_area_dtype=pl.Date(), _print_width=70)
    result.prediction.append(SAEPred(dt.date(2020, 1, 2), 1.0, 0.1, 0.3, 0.4, 1.6, "Mean"))
    back = pickle.loads(pickle.dumps(result))
    assert back == result
    assert back._print_width == 70 and back._area_dtype == pl.Date()
    for record in (result.stats, result.fixed_effects[0], result.random_effects, result.prediction[0]):
        assert pickle.loads(pickle.dumps(record)) == record

    opt = OptimizationResult(np.array([1.0, 0.5]), np.eye(2), 3.5, np.bool_(True), np.int32(0))
    back = pickle.loads(pickle.dumps(opt))
    assert type(back) is OptimizationResult
    assert back.fun == 3.5 and back.message == 0


def test_optimization_result_text_form():
    opt = OptimizationResult(params=None, hessian_inv=None, fun=2.25, success=True, message=0)
    assert str(opt) == "OptimizationResult(success=True, fun=2.25, message=0)"
    assert repr(opt).startswith("OptimizationResult(params=None, hessian_inv=None, fun=2.25")
    assert opt[2] == 2.25 and opt.success is True


@pytest.mark.parametrize(
    "record, text",
    [
        (FixedEffect("x", 1.23456, 0.5, 2.469, 1e-9, 0.0, 2.0),
         "FixedEffect(term='x', est=1.2346, se=0.5000, z=2.47, p=1e-09)"),
        (RandomEffect(["a", "b"], "Normal", 1.5, 0.1),
         "RandomEffect(term='a, b', dist=Normal, sigma=1.5000)"),
        (RandomEffect("Area", "Normal", 0.25, 0.1),
         "RandomEffect(term='Area', dist=Normal, sigma=0.2500)"),
        (make_stats(),
         "SAEStats(method=REML, n_areas=5, n_obs=30, sigma_u=1.2500, icc=0.4000, logLik=-12.3000)"),
        # The outcome scale is shown where a fit sets it, as the panel shows it.
        (make_stats(**BOXCOX),
         "SAEStats(method=REML, n_areas=5, n_obs=30, sigma_u=1.2500, icc=0.4000, logLik=-12.3000, "
         "transformation=boxcox, boxcox_param=0.2512, transform_shift=1.5)"),
        (make_stats(**dict(BOXCOX, boxcox_param=2.0, transform_shift=0.0)),
         "SAEStats(method=REML, n_areas=5, n_obs=30, sigma_u=1.2500, icc=0.4000, logLik=-12.3000, "
         "transformation=boxcox, boxcox_param=2.000, transform_shift=0.0)"),
        (make_stats(transformation="log", transform_shift=-3.25),
         "SAEStats(method=REML, n_areas=5, n_obs=30, sigma_u=1.2500, icc=0.4000, logLik=-12.3000, "
         "transformation=log, transform_shift=-3.25)"),
        (SAEPred("01", 1.0, 0.1, 0.3, 0.4, 1.6), "SAEPred(area='01', pred=1.0000, mse=0.1000, cv=0.3000)"),
        (SAEPred(1, 1.0, 0.1, 0.3, 0.4, 1.6), "SAEPred(area=1, pred=1.0000, mse=0.1000, cv=0.3000)"),
    ],
)
def test_value_record_text_forms(record, text):
    assert str(record) == text
    assert repr(record).startswith(type(record).__name__ + "(")


def _render(renderable, width=100):
    console = Console(width=width, color_system="standard", force_terminal=True, record=True)
    return list(console.render(renderable)), console


def _panel_content(result, monkeypatch):
    import orvo.ui.printing as printing

    calls = {}

    def record_panel(renderables, **kwargs):
        calls.update(kwargs)
        return renderables[0]

    monkeypatch.setattr(printing, "make_panel", record_panel)
    (content,) = list(result.__rich_console__(None, None))
    return content, calls


def test_panel_reads_well_at_width_100():
    result = make_result()
    text = str(result.set_print_width(100))
    lines = text.splitlines()
    assert max(len(line) for line in lines) <= 100
    assert lines[0].startswith("╭─ SAE: Fay-Herriot - Area Level ")
    body = "\n".join(lines)
    for row in ("Method", "No. Areas", "No. Obs", "ICC", "Log Likelihood", "AIC", "BIC", "KIC"):
        assert row in body
    assert body.index("No. Areas") < body.index("No. Obs")
    assert "Term" in body and "[0.025" in body and "0.975]" in body
    assert "Random Effects: Area (Normal) Sigma: 1.5000  Sigma²: 2.2500" in body
    assert "-12.3000" in body and "0.0500" in body


def test_panel_shows_caller_names_literally():
    fixed = [FixedEffect("x_[low]", 1.0, 0.2, 5.0, 0.3, 0.6, 1.4),
             FixedEffect("[bold]b\\", 1.0, 0.2, 5.0, 0.3, 0.6, 1.4)]
    result = msgspec.structs.replace(make_result(fixed=fixed), model_type="FH [red] x\\")
    text = str(result.set_print_width(100))
    assert "SAE: FH [red] x\\ - Area Level" in text
    assert "x_[low]" in text and "[bold]b\\" in text


def test_panel_content_and_p_value_styles(monkeypatch):
    fixed = [
        FixedEffect("a", 1.0, 0.2, 5.0, 0.04996, 0.6, 1.4),
        FixedEffect("b", 1.0, 0.2, 5.0, 0.05, 0.6, 1.4),
        FixedEffect("c", 1.0, 0.2, 5.0, float("nan"), 0.6, 1.4),
        FixedEffect("d", 1.0, 0.2, 5.0, 1e-9, 0.6, 1.4),
    ]
    result = make_result(fixed=fixed, random=RandomEffect(["a", "b"], "Normal", 2.0, 0.1))
    content, calls = _panel_content(result, monkeypatch)
    assert calls == {"title": "SAE: [bold]Fay-Herriot[/bold] - Area Level", "obj": result,
                     "kind": "estimate"}
    grid, blank1, table, blank2, re_line = content.renderables
    assert re_line.plain == "Random Effects: ['a', 'b'] (Normal) Sigma: 2.0000  Sigma²: 4.0000"
    assert [col.header for col in table.columns] == [
        "Term", "Estimate", "Std.Err", "z", "p-value", "[0.025", "0.975]"]

    segments, _ = _render(table)
    bold_red = Style.parse("bold red")
    p_cells = [s for s in segments if s.text.strip() in {"0.0500", "nan", "0.0000"}]
    # 0.04996 and 0.05 both read 0.0500: only the one below 0.05 is marked.
    assert [s.text.strip() for s in p_cells] == ["0.0500", "0.0500", "nan", "0.0000"]
    assert [s.style == bold_red for s in p_cells] == [True, False, False, True]


@pytest.mark.parametrize(
    "scale, row",
    [
        (BOXCOX, ("Transformation", "boxcox, λ = 0.2512", "Shift", "1.5")),
        (dict(BOXCOX, boxcox_param=2.0), ("Transformation", "boxcox, λ = 2.000", "Shift", "1.5")),
        (dict(transformation="log", transform_shift=0.0), ("Transformation", "log", "Shift", "0.0")),
        (dict(transformation="none", transform_shift=-3.25), ("Transformation", "none", "Shift", "-3.25")),
    ],
)
def test_panel_names_the_outcome_scale_below_the_statistics(scale, row, monkeypatch):
    content, _ = _panel_content(make_result(stats=make_stats(**scale)), monkeypatch)
    grid = content.renderables[0]
    assert grid.row_count == 5
    assert tuple(str(cell) for cell in (list(col.cells)[-1] for col in grid.columns)) == row


def test_panel_without_a_transformation_has_no_scale_row(monkeypatch):
    content, _ = _panel_content(make_result(), monkeypatch)
    grid = content.renderables[0]
    assert grid.row_count == 4
    assert [str(cell) for cell in grid.columns[0].cells][-1] == "ICC"
    assert "Transformation" not in str(make_result().set_print_width(100))


def test_panel_without_coefficients_has_headers_only(monkeypatch):
    content, _ = _panel_content(make_result(fixed=[]), monkeypatch)
    table = content.renderables[2]
    assert table.row_count == 0 and len(table.columns) == 7


def test_without_printing_module_text_falls_back_and_console_raises(monkeypatch):
    result = make_result()
    monkeypatch.setitem(sys.modules, "orvo.ui.printing", None)
    assert str(result) == repr(result)
    assert str(result).startswith("SAEResults(level=")
    with pytest.raises(ImportError):
        list(result.__rich_console__(None, None))


_LONG_TERMS = [f"education_level_of_household_{k}" for k in (1, 2, 3)]


def _term_column(text):
    """The text of the Term column, its folded pieces joined in reading order."""
    lines = text.splitlines()
    header = next(i for i, line in enumerate(lines) if "Term" in line and "Estimate" in line)
    start = lines[header].index("Term")
    end = next(i for i, line in enumerate(lines) if "Random Effects" in line)
    return "".join(line[start:].split(" ")[0] for line in lines[header + 2 : end])


@pytest.mark.parametrize("width", [60, 80, 100])
def test_long_terms_keep_their_full_text_at_common_widths(width):
    fixed = [FixedEffect("(Intercept)", 0.9685, 0.0694, 13.95, 1e-44, 0.8325, 1.1045)] + [
        FixedEffect(term, -1234.5678, 0.25, -126.0, 0.0499, -1001.01, 1.99)
        for term in _LONG_TERMS
    ]
    text = str(make_result(fixed=fixed).set_print_width(width))
    assert max(len(line) for line in text.splitlines()) <= width
    assert "…" not in text
    assert _term_column(text) == "".join(["(Intercept)", *_LONG_TERMS])
    # Every number is shown whole; the intervals give way first where room is short.
    for number in ("0.9685", "0.0694", "13.95", "-1234.5678", "0.2500", "-126.00", "0.0499"):
        assert number in text
    if width == 100:
        assert "[0.025" in text and "-1001.0100" in text and "1.1045" in text


@pytest.mark.parametrize("width", [21, 40, 60, 80, 100])
def test_scale_row_keeps_the_panel_within_its_width(width):
    text = str(make_result(stats=make_stats(**BOXCOX)).set_print_width(width))
    assert max(len(line) for line in text.splitlines()) <= width
    if width >= 80:
        assert "Transformation  boxcox, λ = 0.2512  Shift" in text
    if width >= 40:
        # Narrower, the row wraps like its neighbours; the parameter stays whole.
        assert "0.2512" in text


# ---------------------------------------------------------------------------
# The printed results of the three fits
# ---------------------------------------------------------------------------

SCALE = ["transformation", "boxcox_param", "transform_shift"]


@pytest.fixture(scope="module")
def fitted():
    """A result of each fit: the Fay-Herriot model of the milk data, and the EBLUP and a
    shifted Box-Cox EBP of six small areas."""
    from orvo import Cat

    from orvo_sae import AreaLevel, UnitLevel

    milk = pl.read_csv(Path(__file__).parent / "data" / "milk.csv")
    fh = AreaLevel(milk).fh("yi", x=[Cat("MajorArea")], area="SmallArea", variance="var", method="REML")
    rng = np.random.default_rng(4)
    area = np.repeat(np.arange(1, 7), 30)
    x1, x2 = rng.normal(size=area.size), rng.uniform(size=area.size)
    y = np.exp(1.0 + 0.4 * x1 - 0.3 * x2 + rng.normal(0, 0.3, 6)[area - 1] + rng.normal(0, 0.4, area.size))
    census = pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})
    sample, census = census.group_by("area", maintain_order=True).head(8), census.drop("y")
    model = UnitLevel(sample)
    return {
        "fh": fh,
        "eblup": model.eblup("y", ["x1", "x2"], "area", census),
        "ebp": model.ebp("y", x=["x1", "x2"], area="area", pop_data=census, boxcox_param=0.5, transform_shift=1.0,
                         threshold=2.0, n_mc=20, n_reps=0, rstate=1),
    }


@pytest.mark.parametrize("width", [80, 100])
@pytest.mark.parametrize(
    "road, title, terms, scale, scale_row, stats_tail",
    [
        ("fh", "SAE: Fay-Herriot (MSE: Prasad-Rao) - Area Level",
         ["Intercept", "MajorArea_2", "MajorArea_3", "MajorArea_4"], (None, None, None), None, ")"),
        ("eblup", "SAE: BHF (EBLUP) - MSE: Analytical - Unit Level", ["Intercept", "x1", "x2"],
         (None, None, None), None, ")"),
        # Only an EBP transforms its outcome.
        ("ebp", "SAE: EBP (boxcox) - Unit Level", ["Intercept", "x1", "x2"], ("boxcox", 0.5, 1.0),
         "Transformation +boxcox, λ = 0.5000  Shift +1.0 ",
         ", transformation=boxcox, boxcox_param=0.5000, transform_shift=1.0)"),
    ],
)
def test_printed_fit_reads_well_and_names_its_outcome_scale_where_set(
    fitted, monkeypatch, road, title, terms, scale, scale_row, stats_tail, width
):
    result = fitted[road]
    # The default width follows the terminal; a result's own width overrides it.
    monkeypatch.setenv("COLUMNS", str(width))
    for text in (str(result), str(copy.copy(result).set_print_width(width))):
        lines = text.splitlines()
        assert title in lines[0]
        assert max(len(line) for line in lines) <= width
        for needle in ("Method", "REML", "No. Areas", "No. Obs", "ICC", "Log Likelihood", "AIC", "BIC", "KIC",
                       "Estimate", "Std.Err", "p-value", "[0.025", "0.975]", *terms,
                       "Random Effects: Area (Normal)", f"Sigma: {result.stats.sigma_u:.4f}", "Sigma²:"):
            assert needle in text
        assert ("Transformation" in text) == (scale_row is not None)
        if scale_row is not None:
            assert re.search(scale_row, text)

    stats = result.stats
    assert str(stats) == (
        f"SAEStats(method=REML, n_areas={stats.n_areas}, n_obs={stats.n_obs}, sigma_u={stats.sigma_u:.4f}, "
        f"icc={stats.icc:.4f}, logLik={stats.log_likelihood:.4f}{stats_tail}"
    )
    assert result.to_polars("stats").select(SCALE).row(0) == scale
    assert tuple(result.to_dict()["stats"][k] for k in SCALE) == scale
