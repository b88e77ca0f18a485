"""The warm-up: its synthetic data, its argument checks and what each path is handed."""

import importlib
import itertools
import logging
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import polars as pl
import pytest
from orvo import Cat, ModelError

from orvo_sae.models import AreaLevel, UnitLevel, _ebp, _eblup
from orvo_sae.models import area as area_module
from orvo_sae.warmup import _synthetic_pair, warmup

# The package attribute `warmup` is the function; the module lives in sys.modules.
warmup_module = importlib.import_module("orvo_sae.warmup")


def _expected_pair():
    """The synthetic pair rebuilt draw by draw: the sample's draws, then the census's."""
    rng = np.random.default_rng(0)
    frames = []
    for k in (6, 40):
        u = rng.normal(0.0, 0.3, 30)
        x1 = rng.uniform(1.0, 6.0, 30 * k)
        x2 = rng.uniform(0.0, 4.0, 30 * k)
        e = rng.normal(0.0, 0.5, 30 * k)
        area = np.arange(30).repeat(k)
        frames.append((area, x1, x2, np.exp(1.0 + 0.4 * x1 + 0.2 * x2 + u[area] + e)))
    return frames


def test_synthetic_pair_follows_its_generator_and_repeats():
    sample, census = _synthetic_pair()
    (s_area, s_x1, s_x2, s_y), (c_area, c_x1, c_x2, _) = _expected_pair()

    assert sample.columns == ["area", "x1", "x2", "y"]
    assert census.columns == ["area", "x1", "x2"]
    assert sample.schema["area"] == pl.Int64 and sample.schema["y"] == pl.Float64
    assert (sample.height, census.height) == (180, 1200)
    np.testing.assert_array_equal(sample["area"].to_numpy(), s_area)
    np.testing.assert_array_equal(census["area"].to_numpy(), c_area)
    for got, want in [(sample["x1"], s_x1), (sample["x2"], s_x2), (sample["y"], s_y),
                      (census["x1"], c_x1), (census["x2"], c_x2)]:
        np.testing.assert_allclose(got.to_numpy(), want, rtol=1e-14)

    again_sample, again_census = _synthetic_pair()
    assert again_sample.equals(sample) and again_census.equals(census)


@pytest.mark.parametrize("given", ["y", "x", "area", "pop_data"])
def test_column_arguments_without_data_are_refused(given):
    with pytest.raises(ValueError, match=r"^pass `data` \(the sample\) when passing pop_data/y/x/area$"):
        warmup(**{given: "v"}, verbose=False)


@pytest.mark.parametrize("missing", ["y", "x", "area", "pop_data"])
def test_data_without_every_column_argument_is_refused(missing):
    sample, census = _synthetic_pair()
    kwargs = dict(y="y", x=["x1", "x2"], area="area", pop_data=census)
    del kwargs[missing]
    with pytest.raises(ValueError, match=r"^warmup with data requires y=, x=, area= and pop_data=$"):
        warmup(sample, **kwargs, verbose=False)


def _changed(column, values):
    """The synthetic sample with `column` replaced: `values` maps the original column."""
    sample, _ = _synthetic_pair()
    return sample.with_columns(values(pl.col(column)).alias(column))


NOT_POSITIVE = "threshold must give a positive poverty line for the poverty headcount, gap and severity, got"


@pytest.mark.parametrize(
    "given, error, words",
    [
        (dict(data={"y": [1.0]}), TypeError, "data takes a Polars DataFrame or LazyFrame (the survey sample), not dict"),
        (dict(pop_data=np.ones((3, 2))), TypeError, "pop_data takes a Polars DataFrame or LazyFrame"),
        (dict(transformations=("log", "cube")), ValueError, "transformation='cube' is not recognised"),
        (dict(transformations=None), TypeError, "transformations=None is not a sequence of transformations: "
                                                "transformations takes a list or tuple of them, or one"),
        (dict(transformations={"log"}), TypeError, "transformations={'log'} is not a sequence of transformations"),
        (dict(transformations=7), TypeError, "transformations=7 is not a sequence of transformations"),
        (dict(transformations="cube"), ValueError, "transformation='cube' is not recognised"),
        (dict(rstate=2**64), ValueError, "rstate=18446744073709551616 is not a valid seed"),
        (dict(rstate="seven"), TypeError, "rstate='seven' is not a random state"),
        (dict(rstate=True), TypeError, "rstate=True is not a random state"),
        (dict(n_mc=0), ValueError, "n_mc=0 is not a valid number of Monte Carlo draws"),
        (dict(n_mc="200"), ValueError, "n_mc='200' is not a valid number of Monte Carlo draws"),
        (dict(n_mc=0, transformations=()), ValueError, "n_mc=0 is not a valid number of Monte Carlo draws"),
        (dict(verbose="no"), TypeError, "verbose='no' is not True or False: verbose takes a bool"),
        (dict(x=["x1", "area"]), ValueError, "'area' (the area and a covariate)"),
        (dict(x=[pl.col("x1")]), TypeError, 'x takes a column name, not the Polars expression col("x1")'),
        (dict(x=pl.col("x1")), TypeError, 'x takes a column name, not the Polars expression col("x1")'),
        (dict(x=[Cat("x1")]), TypeError, "x takes a column name, not Cat(name='x1', ref=None)"),
        (dict(y=Cat("y")), TypeError, "y takes a column name, not Cat(name='y', ref=None)"),
        (dict(area=pl.col("area")), TypeError, 'area takes a column name, not the Polars expression col("area")'),
        (dict(threshold=-1.0), ValueError, f"{NOT_POSITIVE} -1.0."),
        (dict(threshold=True), TypeError, "threshold=True is not a poverty line."),
        (dict(threshold="8"), ValueError, "threshold='8' is not a poverty line."),
        (dict(threshold=Decimal("NaN")), ValueError, "threshold must give a finite poverty line, got nan."),
        (dict(threshold=lambda y: Fraction(-1)), ValueError, f"{NOT_POSITIVE} -1.0."),
        (dict(threshold=lambda y: -np.median(y)), ValueError, NOT_POSITIVE),
        (dict(threshold=lambda y: None), TypeError, "threshold returned None, which is not a poverty line."),
        (dict(x=["x1", "x3"]), ModelError, "Missing Sample Columns: Column 'x3' (did you mean 'x2'?) is not in the "
                                           "sample, whose columns are 'area', 'x1', 'x2', 'y'."),
        (dict(pop_data=_synthetic_pair()[1].drop("x2")), ModelError,
         "Missing Population Columns: Population data is missing columns required by the model formula. Column "
         "'x2' (did you mean 'x1'?) is not in pop_data, whose columns are 'area', 'x1'."),
        (dict(data=_changed("y", lambda y: y - 5.0), transformations=("none", "log")), ModelError,
         "Non-positive outcome under log/Box-Cox: 13 value(s) of 'y' are <= 0 after transform_shift=0.0. The 'log'"),
        (dict(data=_changed("y", lambda y: y * 0 + 2.0)), ModelError, "Constant outcome"),
        (dict(data=_changed("y", lambda y: pl.when(y > 9).then(None).otherwise(y))), ModelError,
         "Input data contains NaNs: Missing values: 135 null(s) in 'y'"),
    ],
    ids=["data", "pop_data", "transformation", "no-transformations", "set-of-transformations",
         "number-as-transformations", "text-as-transformation", "rstate", "rstate-text", "rstate-bool", "n_mc", "n_mc-text", "n_mc-without-ebp-path", "verbose-text",
         "area-as-covariate", "expression", "expression-alone", "categorical", "outcome-term", "area-expression",
         "negative-line", "bool-line", "text-line", "decimal-nan-line", "line-function-of-a-fraction",
         "negative-line-function", "line-function-of-no-number", "missing-sample-column", "missing-census-column",
         "non-positive-outcome", "constant-outcome", "null-outcome"],
)
def test_arguments_the_paths_would_refuse_fail_before_any_path_runs(calls, given, error, words):
    sample, census = _synthetic_pair()
    kwargs = dict(data=sample, y="y", x=["x1", "x2"], area="area", pop_data=census, verbose=False)
    kwargs.update(given)
    with pytest.raises(error) as info:
        warmup(kwargs.pop("data"), **kwargs)
    assert words in str(info.value)
    assert calls == []


def test_each_path_is_checked_first_by_its_fits_own_argument_check(calls, small, monkeypatch):
    checked = []
    for module, name in [(area_module, "_fh_arguments"), (_eblup, "_eblup_arguments"), (_ebp, "_ebp_arguments")]:
        def check(*args, _original=getattr(module, name), **kwargs):
            assert calls == []
            checked.append(kwargs)
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, check)
    sample, census = small
    warmup(sample, y="inc", x=["x1"], area="d", pop_data=census, transformations=("log", "none"), threshold=7.5,
           rstate=3, verbose=False)
    assert checked == [c.kwargs for c in calls]


@pytest.mark.parametrize(
    "transformations, paths",
    [("Log", ["Log"]), (np.array(["log", "none"]), ["log", "none"]), (iter(["none"]), ["none"])],
    ids=["one-text", "array", "iterator"],
)
def test_one_text_is_one_transformation_and_an_ordered_collection_several(calls, small, transformations, paths):
    sample, census = small
    timings = warmup(sample, y="inc", x="x1", area="d", pop_data=census, transformations=transformations, verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", *(f"ebp/{tr}" for tr in paths)]
    assert [c.kwargs["transformation"] for c in calls if c.path == "ebp"] == paths


def test_default_line_of_an_outcome_without_a_positive_median_is_positive(calls, small):
    sample, census = small
    # Median -2.0: 60 % of it would be a line that the EBP refuses.
    sample = sample.with_columns(inc=pl.Series([-2.0, -3.0, 4.0, -1.0, -9.0, 5.0]))
    warmup(sample, y="inc", x="x1", area="d", pop_data=census, transformations=("none",), verbose=False)
    (ebp,) = [c for c in calls if c.path == "ebp"]
    assert ebp.kwargs["threshold"] == pytest.approx(0.6 * 9.0, rel=1e-15)


# The paths' plumbing, with the fits replaced by recorders: what each path gets,
# in which order, and how the timings are kept.


@pytest.fixture
def calls(monkeypatch):
    made = []

    def recorder(path):
        def fit(self, *args, **kwargs):
            made.append(SimpleNamespace(path=path, data=self._data.collect(), args=args, kwargs=kwargs))

        return fit

    monkeypatch.setattr(AreaLevel, "fh", recorder("fh"))
    monkeypatch.setattr(UnitLevel, "eblup", recorder("eblup"))
    monkeypatch.setattr(UnitLevel, "ebp", recorder("ebp"))
    # A clock whose k-th path (from 0) lasts 2k + 1 seconds.
    ticks = itertools.accumulate(itertools.count(1), initial=0)
    monkeypatch.setattr(warmup_module, "time", SimpleNamespace(perf_counter=lambda: next(ticks)))
    return made


@pytest.fixture
def small():
    """Three areas of 3, 2 and 1 sampled units; the last has no sample variance."""
    sample = pl.DataFrame(
        {
            "d": ["a", "a", "a", "b", "b", "c"],
            "x1": [1.0, 2.0, 4.0, 3.0, 5.0, 2.0],
            "x2": [0.5, 0.1, 0.3, 0.9, 0.2, 0.4],
            "inc": [10.0, 12.0, 17.0, 20.0, 11.0, 30.0],
        }
    )
    census = pl.DataFrame({"d": ["a", "b", "c"] * 4, "x1": np.arange(12.0), "x2": np.ones(12)})
    return sample, census


def test_paths_get_the_sample_the_census_and_their_options(calls, small):
    sample, census = small
    timings = warmup(
        sample.lazy(), y="inc", x=("x1", "x2"), area="d", pop_data=census,
        transformations=("log", "NONE"), n_mc=17, rstate=5, verbose=False,
    )

    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/log", "ebp/NONE"]
    assert [c.path for c in calls] == ["fh", "eblup", "eblup", "ebp", "ebp"]
    assert all(c.args == () for c in calls)
    for call in calls[1:]:
        assert call.data.equals(sample)
        assert call.kwargs.pop("pop_data") is census
    unit = [("y", "inc"), ("x", ["x1", "x2"]), ("area", "d")]
    threshold = 0.6 * np.median(sample["inc"].to_numpy())
    assert [list(c.kwargs.items()) for c in calls] == [
        [("y", "_direct"), ("x", ["x1", "x2"]), ("variance", "_var"), ("area", "d"), ("rstate", 5)],
        [*unit, ("mse", "analytical")],
        [*unit, ("mse", "bootstrap"), ("n_reps", 100), ("rstate", 5)],
        *(
            [*unit, ("transformation", tr), ("threshold", pytest.approx(threshold, rel=1e-15)),
             ("n_mc", 17), ("n_reps", 100), ("rstate", 5)]
            for tr in ["log", "NONE"]
        ),
    ]


def test_no_arguments_warm_the_synthetic_pair(calls):
    timings = warmup(verbose=False)

    sample, census = _synthetic_pair()
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox"]
    for call in calls[1:]:
        assert call.data.equals(sample) and call.kwargs["pop_data"].equals(census)
        assert (call.kwargs["y"], call.kwargs["x"], call.kwargs["area"]) == ("y", ["x1", "x2"], "area")
    ebp = calls[-1].kwargs
    assert ebp["threshold"] == pytest.approx(0.6 * np.median(sample["y"].to_numpy()), rel=1e-15)
    assert (ebp["transformation"], ebp["n_mc"], ebp["n_reps"], ebp["rstate"]) == ("boxcox", 200, 100, 0)


def test_area_level_path_fits_direct_means_and_their_sampling_variances(calls, small):
    sample, census = small
    warmup(sample, y="inc", x=["x1", "x2"], area="d", pop_data=census, transformations=(), verbose=False)

    agg = calls[0].data.sort("d")
    assert agg.columns == ["d", "_direct", "_var", "x1", "x2"]
    # Area c has one unit, so no sampling variance, and takes no part in the area-level fit.
    assert agg["d"].to_list() == ["a", "b"]
    for row, area in zip(agg.iter_rows(named=True), ["a", "b"]):
        rows = sample.filter(pl.col("d") == area)
        y = rows["inc"].to_numpy()
        assert row["_direct"] == pytest.approx(y.mean(), rel=1e-14)
        assert row["_var"] == pytest.approx(np.var(y, ddof=1) / len(y), rel=1e-14)
        assert row["x1"] == pytest.approx(rows["x1"].to_numpy().mean(), rel=1e-14)
        assert row["x2"] == pytest.approx(rows["x2"].to_numpy().mean(), rel=1e-14)


@pytest.mark.parametrize("threshold", [7.5, np.median, Decimal("7.5"), Fraction(15, 2)])
def test_given_threshold_reaches_every_ebp_path_unchanged(calls, small, threshold):
    sample, census = small
    warmup(sample, y="inc", x="x1", area="d", pop_data=census, transformations=("boxcox", "log"),
           threshold=threshold, verbose=False)
    ebps = [c for c in calls if c.path == "ebp"]
    assert len(ebps) == 2 and all(c.kwargs["threshold"] is threshold for c in ebps)
    assert all(c.kwargs["x"] == ["x1"] for c in calls)


def test_replicates_are_read_when_the_paths_run(calls, small, monkeypatch):
    monkeypatch.setattr(warmup_module, "_WARM_REPS", 7)
    sample, census = small
    warmup(sample, y="inc", x="x1", area="d", pop_data=census, verbose=False)
    assert [c.kwargs.get("n_reps") for c in calls] == [None, None, 7, 7]


def test_repeated_transformation_keeps_its_first_place_and_last_time(calls, small, caplog):
    sample, census = small
    caplog.set_level(logging.INFO, logger="orvo_sae.warmup")
    timings = warmup(sample, y="inc", x="x1", area="d", pop_data=census, transformations=("log", "none", "log"))

    assert timings == {"fh": 1, "eblup": 3, "eblup/bootstrap": 5, "ebp/log": 11, "ebp/none": 9}
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/log", "ebp/none"]
    assert [c.kwargs["transformation"] for c in calls if c.path == "ebp"] == ["log", "none", "log"]
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("orvo_sae.warmup", logging.INFO, m)
        for m in [
            "warmup fh: 1.00s", "warmup eblup: 3.00s", "warmup eblup/bootstrap: 5.00s",
            "warmup ebp/log: 7.00s", "warmup ebp/none: 9.00s", "warmup ebp/log: 11.00s",
            # The summary counts paths, not runs, and adds the kept seconds.
            "warmup done: 5 paths in 29.00s",
        ]
    ]


# Real fits on the built-in synthetic data: small, but every path compiles once.

@pytest.fixture(scope="module")
def default_run():
    """One warm-up without arguments, with the log records of the warm-up's logger."""
    records = []
    handler = logging.Handler(logging.INFO)
    handler.emit = records.append
    logger = logging.getLogger("orvo_sae.warmup")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        return warmup(), records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def test_default_warmup_runs_four_paths_and_logs_each(default_run):
    timings, records = default_run
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox"]
    assert all(isinstance(s, float) and s >= 0.0 for s in timings.values())
    assert [r.getMessage() for r in records] == [
        *(f"warmup {name}: {s:.2f}s" for name, s in timings.items()),
        f"warmup done: 4 paths in {sum(timings.values()):.2f}s",
    ]


def test_every_transformation_is_warmed_once_under_its_own_key():
    timings = warmup(transformations=("boxcox", "log", "none", "log"), verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/boxcox", "ebp/log", "ebp/none"]


def test_outcome_without_a_positive_median_warms_every_path():
    # The synthetic shapes: the kernels are those of the runs above.
    sample, census = _synthetic_pair()
    below = sample.with_columns(pl.col("y") - 40.0)
    assert below["y"].median() < 0
    timings = warmup(below, y="y", x=("x1", "x2"), area="area", pop_data=census, transformations=("none",),
                     verbose=False)
    assert list(timings) == ["fh", "eblup", "eblup/bootstrap", "ebp/none"]


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
def test_given_data_runs_every_path_it_is_asked_for(lazy, caplog):
    sample, census = _synthetic_pair()
    if lazy:
        sample, census = sample.lazy(), census.lazy()
    caplog.set_level(logging.DEBUG)
    timings = warmup(sample, y="y", x=("x1", "x2"), area="area", pop_data=census, transformations=(), verbose=False)

    assert list(timings) == ["fh", "eblup", "eblup/bootstrap"]
    assert all(isinstance(s, float) and s >= 0.0 for s in timings.values())
    assert not [r for r in caplog.records if r.name == "orvo_sae.warmup"]
