"""UnitLevel.ebp: every refusal and warning, with its exact text, and the resolution of
indicator names."""

import functools
import logging
import re

import jax
import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from orvo import ModelError
from polars.testing import assert_frame_equal

from orvo_sae.models import _eblup, _ebp
from orvo_sae import Indicator, UnitLevel
from orvo_sae.core.utils import size_buckets

LOGGER = "orvo_sae.models.unit"


@pytest.fixture(scope="module")
def tiny():
    """Four areas of ten units, three sampled in each; outcome 2..9."""
    rng = np.random.default_rng(0)
    area = np.repeat([1, 2, 3, 4], 10)
    x = rng.normal(size=40)
    y = np.exp(1.2 + 0.3 * x + rng.normal(0, 0.2, 4)[area - 1] + rng.normal(0, 0.3, 40))
    pop = pl.DataFrame({"area": area, "x": x, "y": y})
    return pop.group_by("area", maintain_order=True).head(3), pop.drop("y")


def _fit(smp, pop, **kw):
    args = dict(x="x", area="area", pop_data=pop, transformation="log", indicators="mean", threshold=3.0,
                n_mc=10, n_reps=0, rstate=1)
    args.update(kw)
    return UnitLevel(smp).ebp("y", **args)


def _model_error(call):
    with pytest.raises(ModelError) as info:
        call()
    return info.value


# ---------------------------------------------------------------------------
# Options and indicators
# ---------------------------------------------------------------------------


def test_unrecognised_transformation_is_refused_before_anything_else(tiny):
    smp, pop = tiny
    with pytest.raises(ValueError) as info:
        _fit(smp.drop("y"), pop, transformation="cube", indicators="theil")
    assert str(info.value) == (
        "transformation='cube' is not recognised. Expected one of ['boxcox', 'log', 'none'] (case-insensitive)."
    )


def named(y, mask, N_i, threshold):
    return jnp.zeros(y.shape[0])


def _unnamed():
    return functools.partial(named)


@pytest.mark.parametrize(
    "items, names",
    [
        ((Indicator.POVERTY_HEADCOUNT, Indicator.POVERTY_GAP), ["Poverty Headcount", "Poverty Gap"]),
        ("  Gini ", ["Gini Coefficient"]),
        ("fgt2", ["Poverty Severity"]),
        (Indicator.QSR, ["Quintile Share Ratio"]),
        (["mean", "MEAN"], ["Mean", "Mean"]),
        (["fgt0", "Poverty Headcount", "poverty-headcount"], ["Poverty Headcount"] * 3),
        (["median", _unnamed(), named], ["Median", "custom_1", "named"]),
        (["theil", _unnamed()], ["custom_0"]),
    ],
)
def test_indicator_items_resolve_to_registry_names(items, names):
    items = list(items) if isinstance(items, (list, tuple)) else [items]
    assert _ebp._ebp_indicators(items)[1] == names


@pytest.mark.parametrize(
    "items, warned",
    [
        (["mean", " Theil "], [" Theil "]),
        (["theil"], ["theil"]),
        ([], []),
        ([{"mean", "gini"}], None),  # a set is one item, named by its text form
        ([None], ["None"]),
    ],
)
def test_unknown_indicators_are_warned_about_and_none_left_is_refused(items, warned, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        try:
            _ebp._ebp_indicators(items)
            refused = False
        except ValueError as exc:
            assert str(exc) == "No valid indicators resolved. Please check 'indicators' argument."
            refused = True
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    if warned is None:
        warned = [str(items[0])]
    assert messages == [f"Indicator '{w}' not found in registry. Skipping." for w in warned]
    assert refused == ("mean" not in items)


def test_an_unknown_indicator_is_warned_about_once_per_fit(tiny, caplog):
    # The fit resolves the names once; its bootstrap gets them resolved and finds
    # nothing left to warn about, and names the caller's function as the fit does.
    smp, pop = tiny

    def richest(y, mask, N_i, threshold):
        return jnp.max(jnp.where(mask > 0, y, -jnp.inf), axis=1)

    with caplog.at_level(logging.WARNING):
        result = _fit(smp, pop, indicators=["theil", "mean", richest, "FGT0"], n_reps=2)
    warnings = [r.getMessage() for r in caplog.records if "theil" in r.getMessage()]
    assert warnings == ["Indicator 'theil' not found in registry. Skipping."]
    # Every indicator gets the bootstrap's MSEs under the fit's own name.
    mse_seen = {}
    for p in result.prediction:
        mse_seen[p.indicator] = mse_seen.get(p.indicator, False) or p.mse > 0
    assert mse_seen == {"Mean": True, "richest": True, "Poverty Headcount": True}


def test_two_functions_under_one_name_are_refused_before_any_data_is_read(tiny):
    smp, pop = tiny
    # The sample lacks its outcome: reading it would fail with another error.
    with pytest.raises(ValueError) as info:
        _fit(smp.drop("y"), pop, indicators=[lambda y, m, n, t: y[:, 0], lambda y, m, n, t: y[:, 1]])
    assert str(info.value) == (
        "Two different indicator functions share the name '<lambda>'; give each indicator a distinct __name__."
    )


def test_results_carry_the_resolved_names(tiny):
    smp, pop = tiny
    result = _fit(smp, pop, indicators=["mean", named])
    assert [p.indicator for p in result.prediction[:2]] == ["Mean", "named"]
    assert {p.area for p in result.prediction} == {1, 2, 3, 4}


def numpy_mean(y, mask, N_i, threshold):
    return np.where(mask > 0, y, 0.0).sum(axis=1) / N_i


def two_columns(y, mask, N_i, threshold):
    return jnp.stack([jnp.max(y, axis=1), jnp.min(y, axis=1)], axis=1)


def one_number(y, mask, N_i, threshold):
    return jnp.sum(y * mask) / jnp.sum(N_i)


def badly_broadcast(y, mask, N_i, threshold):
    return jnp.sum(y * N_i, axis=1)


def jnp_mean(y, mask, N_i, threshold):
    return jnp.sum(y * mask, axis=1) / N_i


_CONTRACT = (
    "An indicator function is called as fn(y, mask, N_i, threshold) on float32 JAX arrays: y and mask of shape "
    "(areas, width), N_i of shape (areas,) and a scalar threshold. It must be written with jax.numpy, not NumPy, "
    "and return one value per area, shape (areas,) (e.g. jnp.sum(y * mask, axis=1) / N_i)."
)


class _Simulated(Exception):
    pass


def _host_mean(y, mask, N_i):
    return (np.sum(y * mask, axis=-1) / N_i).astype(np.float32)


def callback_mean(y, mask, N_i, threshold):
    # Traces alone, but says nothing of how to batch it: JAX refuses it under vmap.
    return jax.pure_callback(_host_mean, jax.ShapeDtypeStruct(N_i.shape, N_i.dtype), y, mask, N_i)


def batched_callback_mean(y, mask, N_i, threshold):
    return jax.pure_callback(
        _host_mean, jax.ShapeDtypeStruct(N_i.shape, N_i.dtype), y, mask, N_i, vmap_method="sequential"
    )


@pytest.fixture
def unread(unread_frame):
    """A sample and a census of the fit's columns whose rows must never be read."""
    schema = {"area": pl.Int64, "x": pl.Float64}
    return unread_frame(dict(schema, y=pl.Float64)), unread_frame(schema)


# The argument check's own censuses, named as such in its refusals.
_SMALL = "on censuses y of shape (2, 3) (the check's own, before the caller's census is read)"


@pytest.mark.parametrize(
    "fn, error, message",
    [
        (numpy_mean, TypeError,
         f"indicators: function 'numpy_mean' cannot be traced by JAX {_SMALL}: it turns a traced array into a "
         "NumPy array or a Python value (TracerArrayConversionError). "),
        (two_columns, ValueError,
         f"indicators: function 'two_columns' returned shape (2, 2) {_SMALL}, not one value per area: expected "
         "shape (2,). "),
        (one_number, ValueError,
         f"indicators: function 'one_number' returned shape () {_SMALL}, not one value per area: expected "
         "shape (2,). "),
    ],
    ids=["numpy", "two-per-area", "one-number"],
)
def test_own_indicators_are_traced_and_refused_before_any_data_is_read(unread, fn, error, message):
    with pytest.raises(error) as info:
        _fit(*unread, indicators=["mean", fn])
    assert str(info.value) == message + _CONTRACT
    # The error met while tracing stays attached for the curious.
    assert (info.value.__cause__ is not None) == (fn is numpy_mean)


def line_callback(y, mask, N_i, threshold):
    # Its one operand, the line, is batched only where the line travels with the
    # bootstrap's replicates: JAX refuses it there alone.
    line = jax.pure_callback(np.float32, jax.ShapeDtypeStruct((), jnp.float32), threshold)
    return jnp.sum((y < line) * mask, axis=1) / N_i


_UNDER_DRAWS = " under jax.vmap over 2 draws, as the simulation calls it"
_UNDER_REPLICATES = " under jax.vmap over 2 bootstrap replicates of 2 draws, as the bootstrap calls it"


@pytest.mark.parametrize(
    "fn, n_reps, how",
    [
        (callback_mean, 0, _UNDER_DRAWS),
        (callback_mean, 2, _UNDER_DRAWS),
        (line_callback, 2, _UNDER_REPLICATES),
    ],
    ids=["point-estimates", "bootstrap", "bootstrap-only"],
)
def test_own_indicator_that_jax_cannot_batch_is_refused_before_any_data_is_read(unread, fn, n_reps, how):
    with pytest.raises(ValueError) as info:
        _fit(*unread, indicators=fn, n_reps=n_reps)
    text = str(info.value)
    assert text.startswith(
        f"indicators: function '{fn.__name__}' failed {_SMALL}{how}, with NotImplementedError (vmap is only "
        "supported for the pure_callback "
    )
    assert text.endswith(f"). {_CONTRACT}")
    assert isinstance(info.value.__cause__, NotImplementedError)


@pytest.mark.parametrize(
    "fn, n_reps",
    [(jnp_mean, 0), (jnp_mean, 2), (batched_callback_mean, 0), (batched_callback_mean, 2), (line_callback, 0)],
)
def test_own_indicators_that_trace_as_they_are_called_reach_the_simulation(tiny, monkeypatch, fn, n_reps):
    def simulation(*args, **kwargs):
        raise _Simulated

    monkeypatch.setattr(_ebp, "_ebp_point_estimates", simulation)
    with pytest.raises(_Simulated):
        _fit(*tiny, indicators=["mean", fn], n_reps=n_reps)


def poorest_ten(y, mask, N_i, threshold):
    # Needs ten units per area: more than the argument check's own censuses have.
    return -jnp.mean(jax.lax.top_k(jnp.where(mask > 0, -y, -jnp.inf), 10)[0], axis=-1)


def poorest_ten_overall(y, mask, N_i, threshold):
    return -jnp.mean(jax.lax.top_k(jnp.where(mask > 0, -y, -jnp.inf), 10)[0])


def _with_area_of_twelve(pop):
    # Areas of 12, 10, 10, 10 and 10 units in four size groups: area 1's ten share a
    # group with area 5's twelve, padded to twelve.
    extra = pl.DataFrame({"area": [5] * 12, "x": np.linspace(-1.0, 1.0, 12)})
    return pl.concat([pop, extra])


@pytest.mark.parametrize("n_reps", [0, 2], ids=["point-estimates", "bootstrap"])
def test_own_indicator_that_needs_more_units_than_the_check_has_is_fitted_on_a_census_that_has_them(tiny, n_reps):
    smp, pop = tiny
    result = _fit(smp, _with_area_of_twelve(pop), indicators=["mean", poorest_ten], n_reps=n_reps)
    by = {(p.indicator, p.area): p for p in result.prediction}
    # Over an area of exactly ten units, padding left out, the ten poorest are all of
    # them: the kernel's own mean of the same censuses. Padding let in would pull area
    # 1's down.
    for area in (1, 2, 3, 4):
        mean, poorest = by["Mean", area], by["poorest_ten", area]
        np.testing.assert_allclose(poorest.pred, mean.pred, rtol=1e-6)
        if n_reps:
            np.testing.assert_allclose(poorest.mse, mean.mse, rtol=1e-5)
    assert np.isfinite(by["poorest_ten", 5].pred) and by["poorest_ten", 5].pred < by["Mean", 5].pred


def _census_of(n_areas, width):
    shape = f"({n_areas}, {width})"
    return f"on censuses y of shape {shape} (the caller's census: {n_areas} area(s) of up to {width} units)"


@pytest.mark.parametrize(
    "fn, census, n_reps, message",
    [
        (poorest_ten, "sample", 0,
         f"indicators: function 'poorest_ten' failed {_census_of(1, 3)} with ValueError (k argument to top_k "
         "must be no larger than size along axis; got k=10 with shape=[1, 3] and axis=1). "),
        (poorest_ten, "sample", 2,
         f"indicators: function 'poorest_ten' failed {_census_of(1, 3)} with ValueError (k argument to top_k "
         "must be no larger than size along axis; got k=10 with shape=[1, 3] and axis=1). "),
        (poorest_ten_overall, "area of twelve", 0,
         f"indicators: function 'poorest_ten_overall' returned shape () {_census_of(2, 12)}, not one value "
         "per area: expected shape (2,). "),
        (badly_broadcast, "area of twelve", 0,
         f"indicators: function 'badly_broadcast' failed {_census_of(2, 12)} with ValueError (Incompatible "
         "shapes for broadcasting: shapes=[(2, 12), (2,)]). "),
    ],
    ids=["too-few-units", "too-few-units-bootstrap", "one-number", "raises-while-traced"],
)
def test_own_indicator_that_fails_only_on_small_shapes_is_refused_on_the_census_shapes_it_fails(
    tiny, monkeypatch, fn, census, n_reps, message
):
    # Each fails on the argument check's small censuses in a way that may be theirs
    # alone, and again on the census's own shapes, where it is refused before any draw.
    def simulation(*args, **kwargs):
        raise _Simulated

    monkeypatch.setattr(_ebp, "_ebp_point_estimates", simulation)
    smp, pop = tiny
    pop = smp.drop("y") if census == "sample" else _with_area_of_twelve(pop)
    with pytest.raises(ValueError) as info:
        _fit(smp, pop, indicators=["mean", fn], n_reps=n_reps)
    assert str(info.value) == message + _CONTRACT
    assert (info.value.__cause__ is None) == (fn is poorest_ten_overall)


def poorest_three(y, mask, N_i, threshold):
    return -jnp.mean(jax.lax.top_k(jnp.where(mask > 0, -y, -jnp.inf), 3)[0], axis=-1)


def first_third(y, mask, N_i, threshold):
    return jnp.sum(jnp.split(y * mask, 3, axis=-1)[0], axis=-1) / N_i


def headcount_up_to_ten(y, mask, N_i, threshold):
    # Python that branches on the width: on a wider census, one number for all areas.
    poor = (y < threshold) * mask
    if y.shape[-1] <= 10:
        return jnp.sum(poor, axis=-1) / N_i
    return jnp.sum(poor) / jnp.sum(N_i)


def wide_line_callback(y, mask, N_i, threshold):
    # On censuses wider than the argument check's, the line goes through a callback
    # that JAX can batch only while the line is not batched: everywhere but under the
    # bootstrap's replicates, whose estimates carry a line each.
    line = threshold
    if y.shape[-1] > 3:
        line = jax.pure_callback(np.float32, jax.ShapeDtypeStruct((), jnp.float32), threshold)
    return jnp.sum((y < line) * mask, axis=1) / N_i


@pytest.fixture(scope="module")
def size_groups(tiny):
    """`tiny` with four more areas of 12, 4, 2 and 1 units: size groups of two areas,
    censuses (2, 12), (2, 10), (2, 10) and (2, 2), the largest first."""
    smp, pop = tiny
    sizes = {5: 12, 6: 4, 7: 2, 8: 1}
    extra = pl.DataFrame({
        "area": np.repeat(list(sizes), list(sizes.values())),
        "x": np.linspace(-1.0, 1.0, sum(sizes.values())),
    })
    census = pl.concat([pop, extra])
    counts = census.group_by("area").len().sort("area")["len"].to_numpy()
    assert [(len(g), int(counts[g].max())) for g in size_buckets(counts, 4)] == [(2, 12), (2, 10), (2, 10), (2, 2)]
    return smp, census


@pytest.mark.parametrize(
    "fn, n_reps, refusal",
    [
        # Fine on (2, 3): the argument check lets them through, and only the census's own
        # shapes, a later group's included, show what they do.
        (poorest_three, 0,
         f"failed {_census_of(2, 2)} with ValueError (k argument to top_k must be no larger than size along axis; "
         "got k=3 with shape=[2, 2] and axis=1). "),
        (poorest_three, 2,
         f"failed {_census_of(2, 2)} with ValueError (k argument to top_k must be no larger than size along axis; "
         "got k=3 with shape=[2, 2] and axis=1). "),
        (first_third, 0,
         f"failed {_census_of(2, 10)} with ValueError (array split does not result in an equal division: rest "
         "is 1). "),
        (headcount_up_to_ten, 0,
         f"returned shape () {_census_of(2, 12)}, not one value per area: expected shape (2,). "),
        (wide_line_callback, 2,
         f"failed {_census_of(2, 12)} under jax.vmap over 2 bootstrap replicates of 2 draws, as the bootstrap "
         "calls it, with NotImplementedError (vmap is only supported for the pure_callback primitive when "
         "vmap_method is one of "),
        (wide_line_callback, 0, None),
    ],
    ids=["narrowest-group", "narrowest-group-bootstrap", "second-group", "one-number-on-the-widest",
         "bootstrap-replicates-only", "without-bootstrap"],
)
def test_own_indicator_fine_on_small_shapes_is_traced_on_every_census_shape_before_any_draw(
    size_groups, monkeypatch, fn, n_reps, refusal
):
    def simulation(*args, **kwargs):
        raise _Simulated

    monkeypatch.setattr(_ebp, "_ebp_point_estimates", simulation)
    # Fine on the argument check's (2, 3) censuses every way the fit calls it.
    assert _ebp._trace_own_indicator(fn, 2, 3, bootstrap=True) is None
    if refusal is None:
        with pytest.raises(_Simulated):
            _fit(*size_groups, indicators=["mean", fn], n_reps=n_reps)
        return
    with pytest.raises(ValueError) as info:
        _fit(*size_groups, indicators=["mean", fn], n_reps=n_reps)
    text = str(info.value)
    assert text.startswith(f"indicators: function '{fn.__name__}' {refusal}")
    assert text.endswith(_CONTRACT)


# ---------------------------------------------------------------------------
# The sample
# ---------------------------------------------------------------------------

NULL_DETAIL = "Missing values: 1 null(s) in 'y' (area(s) 1). Pass drop_nulls=True to drop those rows, or fill them in."
NAN_DETAIL = (
    "Missing values: 1 NaN in 'x' (area(s) 1). NaN is not a null: drop_nulls=True drops nulls only. "
    "Drop or fill the NaN rows (Polars' fill_nan(None) turns them into nulls)."
)


@pytest.mark.parametrize("column, kept", [("y", "'area', 'x'"), ("x", "'area', 'y'")])
def test_missing_sample_column_is_named_with_the_samples_columns(tiny, column, kept):
    smp, pop = tiny
    err = _model_error(lambda: _fit(smp.drop(column), pop))
    assert err.title == "Missing Sample Columns"
    assert err.detail == (
        f"Column '{column}' is not in the sample, whose columns are {kept}. Check the column names given to the fit."
    )
    assert err.__context__ is None


@pytest.mark.parametrize(
    "change, drop_nulls, title, detail",
    [
        (lambda s: s.head(0), False, "Empty Dataset", "Sample data is empty after dropping nulls."),
        (lambda s: s.with_columns(pl.lit(None, pl.Float64).alias("x")), True, "Empty Dataset",
         "Sample data is empty after dropping nulls."),
        (lambda s: s.with_columns(pl.when(pl.int_range(pl.len()) == 2).then(None).otherwise(pl.col("y")).alias("y")),
         False, "Input data contains NaNs", NULL_DETAIL),
        (lambda s: s.with_columns(pl.when(pl.int_range(pl.len()) == 2).then(float("nan")).otherwise(pl.col("x"))
                                  .alias("x")), True, "Input data contains NaNs", NAN_DETAIL),
        (lambda s: s.with_columns(pl.when(pl.int_range(pl.len()) < 2).then(None).otherwise(pl.col("area"))
                                  .alias("area")), False, "Missing area identifiers",
         "2 row(s) of the sample have no value in the area column 'area', so they cannot be assigned to an area. "
         "Fill them in, or pass drop_nulls=True to drop them."),
    ],
    ids=["no rows", "all dropped", "null outcome", "NaN covariate", "null area"],
)
def test_unusable_sample_is_refused(tiny, change, drop_nulls, title, detail):
    smp, pop = tiny
    err = _model_error(lambda: _fit(change(smp), pop, drop_nulls=drop_nulls))
    assert (err.title, err.detail) == (title, detail)


def test_null_area_rows_are_dropped_when_asked(tiny):
    smp, pop = tiny
    with_null = pl.concat([smp, smp.head(1).with_columns(pl.lit(None, pl.Int64).alias("area"))])
    result = _fit(with_null, pop, drop_nulls=True)
    assert result.stats.n_obs == smp.height


@pytest.mark.parametrize(
    "transformation, shift, detail",
    [
        ("log", 0.0, "2 value(s) of 'y' are <= 0 after transform_shift=0.0. The 'log' transformation needs a "
                     "strictly positive outcome; raise transform_shift or use transformation='none'."),
        ("BoxCox", 0.5, "1 value(s) of 'y' are <= 0 after transform_shift=0.5. The 'boxcox' transformation needs a "
                        "strictly positive outcome; raise transform_shift or use transformation='none'."),
    ],
)
def test_non_positive_outcome_is_refused_under_log_and_boxcox(tiny, transformation, shift, detail):
    smp, pop = tiny
    bad = smp.with_columns(pl.when(pl.int_range(pl.len()) == 0).then(0.0)
                           .when(pl.int_range(pl.len()) == 1).then(-0.5).otherwise(pl.col("y")).alias("y"))
    err = _model_error(lambda: _fit(bad, pop, transformation=transformation, transform_shift=shift))
    assert (err.title, err.detail) == ("Non-positive outcome under log/Box-Cox", detail)
    # A large enough shift makes the outcome acceptable.
    assert _fit(bad, pop, transformation="log", transform_shift=1.0).model_type == "EBP (log)"


# Beyond ±88.72 / log 6.06 (the largest outcome of `tiny`) a Box-Cox power of the sample
# leaves the range of float32.
BEYOND = ("beyond -49.2 and 49.2, the Box-Cox powers (y + transform_shift)**lambda of its sample values leave the "
          "range of the simulation's 32-bit floats (about 3e-39 to 3.4e38)")


@pytest.mark.filterwarnings("error::RuntimeWarning")
@pytest.mark.parametrize(
    "kw, refusal",
    [
        (dict(boxcox_bounds=(-500, 500)), None),
        (dict(boxcox_bounds=(-1e300, 1e300)), None),
        (dict(boxcox_param=1e6),
         f"boxcox_param=1000000.0 is not usable for the outcome 'y': {BEYOND}. Give a value between -49.2 and 49.2, "
         "or None to estimate it."),
        (dict(boxcox_bounds=(50.0, 1e300)),
         f"boxcox_bounds=(50.0, 1e+300) holds no usable Box-Cox parameter for the outcome 'y': {BEYOND}. Give bounds "
         "that overlap that range (e.g. boxcox_bounds=(-49.2, 49.2))."),
    ],
    ids=["bounds-500", "bounds-1e300", "param-1e6", "bounds-beyond"],
)
def test_box_cox_parameters_whose_transform_overflows_are_never_fitted(tiny, kw, refusal):
    smp, pop = tiny
    assert 88.72 / np.log(smp["y"].max()) == pytest.approx(49.25, abs=0.01)
    if refusal:
        with pytest.raises(ValueError) as info:
            _fit(smp, pop, transformation="boxcox", **kw)
        assert str(info.value) == refusal
        return
    # The optimum lies well inside the usable range: the search finds the default bounds' one.
    default = _fit(smp, pop, transformation="boxcox").stats.boxcox_param
    result = _fit(smp, pop, transformation="boxcox", **kw)
    assert result.stats.boxcox_param == pytest.approx(default, abs=2e-3)
    assert all(np.isfinite(p.pred) for p in result.prediction)


def test_non_converged_fit_is_refused_before_the_population_is_read(tiny):
    smp, pop = tiny
    err = _model_error(lambda: _fit(smp, pop.drop("x"), max_iter=1))
    assert err.title == "Optimization failed"
    assert err.detail == (
        "The REML/ML optimizer did not converge, so the variance components are unreliable. A non-converged fit "
        "tends to drive sigma_u to zero, which silently reduces the EBLUP to a synthetic regression with no "
        "borrowing of strength — worth failing on rather than reporting. Try rescaling the outcome, dropping "
        "collinear covariates, or raising max_iter."
    )


def _below_the_floor(n_low, shift, factor, scaled="it"):
    return (
        f"{n_low} of the 12 sample value(s) of 'y' lie below 1e-06 after transform_shift={shift}, and the Box-Cox "
        "transformation raises them to 1e-06",
        f"Rescale the outcome (say, multiply {scaled} by {factor}) so that its values lie above 1e-06.",
    )


# The sample values of `tiny` run from 2.26 to 6.06; six lie below 3.33, two below 2.5.
@pytest.mark.parametrize(
    "outcome_scale, kw, n_low, distorted",
    [
        (3e-7, dict(), 6, "the transformed outcome, the estimate of lambda and every indicator"),
        (3e-7, dict(boxcox_param=0.5), 6, "the transformed outcome and every indicator"),
        (1e-6, dict(transform_shift=-1.5e-6), 2, "the transformed outcome, the estimate of lambda and every indicator"),
    ],
    ids=["estimated lambda", "given lambda", "after the shift"],
)
def test_values_below_the_box_cox_floor_are_counted_in_one_warning(tiny, caplog, outcome_scale, kw, n_low, distorted):
    smp, pop = tiny
    shift = kw.get("transform_shift", 0.0)
    # The smallest value raised, 6.8e-07 or 7.6e-07, reaches order one times 1e7.
    fact, fix = _below_the_floor(n_low, shift, "1e+07", "it" if shift == 0 else "it and transform_shift")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp.with_columns(pl.col("y") * outcome_scale), pop, transformation="boxcox",
                      threshold=3.0 * outcome_scale, **kw)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [f"{fact}, which distorts {distorted}. {fix}"]
    assert result.stats.transformation == "boxcox"


@pytest.mark.parametrize(
    "kw, failed",
    [
        (dict(), "the search for lambda in (-2.0, 2.0) found no value at which the REML fit of the outcome so "
                 "transformed converges"),
        (dict(boxcox_param=0.5), "the REML fit of the outcome so transformed did not converge"),
    ],
    ids=["lambda search", "fit"],
)
def test_a_fit_that_fails_below_the_box_cox_floor_names_the_floor(tiny, caplog, kw, failed):
    # Every value raised to the floor: the transformed outcome is one constant.
    smp, pop = tiny
    fact, fix = _below_the_floor(12, 0.0, "1e+16")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        err = _model_error(lambda: _fit(smp.with_columns(pl.col("y") * 1e-16), pop, transformation="boxcox", **kw))
    assert (err.title, err.detail) == ("Outcome below the Box-Cox floor", f"{fact}: {failed}. {fix}")
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1


# The rows of `tiny`'s sample set to values below the floor, among ordinary ones (2.26
# to 6.06): the factor lifts the lower median of those raised to order one, whatever a
# stray value far below the rest, even one that float64 only holds as subnormal.
@pytest.mark.parametrize(
    "low, factor",
    [
        ([1e-310], "1e+310"),
        ([5e-324], "1e+324"),
        ([1e-300, 2e-8, 3e-8, 5e-8], "1e+08"),
        # The lower median 3e-10 wants 1e+10; the upper one, 3e-8, would leave it below the floor.
        ([3e-12, 3e-10, 3e-8, 3e-7], "1e+10"),
    ],
    ids=["subnormal", "smallest subnormal", "one stray below many", "lower median"],
)
def test_values_far_below_the_box_cox_floor_are_fitted_and_the_factor_suits_most(tiny, caplog, low, factor):
    smp, pop = tiny
    for row, value in enumerate(low):
        smp = _set(smp, "y", [row], value)
    fact, fix = _below_the_floor(len(low), 0.0, factor)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp, pop, transformation="boxcox", indicators=["mean", "fgt0"])
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [
        f"{fact}, which distorts the transformed outcome, the estimate of lambda and every indicator. {fix}"
    ]
    assert all(np.isfinite(p.pred) for p in result.prediction)


# ---------------------------------------------------------------------------
# The population
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("column, kept", [("x", "'area'"), ("area", "'x'")])
def test_missing_population_column_is_named_with_the_populations_columns(tiny, column, kept):
    smp, pop = tiny
    err = _model_error(lambda: _fit(smp, pop.drop(column)))
    assert err.title == "Missing Population Columns"
    assert err.detail == (
        f"Population data is missing columns required by the model formula. Column '{column}' is not in "
        f"pop_data, whose columns are {kept}. Check the column names given to the fit."
    )
    assert err.__context__ is None


def _set(frame, column, rows, value):
    hit = pl.int_range(pl.len()).is_in(rows)
    return frame.with_columns(pl.when(hit).then(value).otherwise(pl.col(column)).alias(column))


POP_CASES = [
    (lambda p: p.head(0), False, "Empty population",
     "Population data has no rows; the EBP simulates every area's census from it."),
    (lambda p: p.with_columns(pl.lit(None, pl.Float64).alias("x")), True, "Empty population",
     "Population data has no rows left after dropping nulls; the EBP simulates every area's census from it."),
    (lambda p: _set(p, "area", [0, 5, 39], None), False, "Missing area identifiers",
     "3 row(s) of the population data have no value in the area column 'area', so they cannot be assigned to an "
     "area. Fill them in, or pass drop_nulls=True to drop them."),
    (lambda p: _set(_set(p, "x", [3, 4], None), "x", [7], float("nan")), False,
     "Population data contains missing values",
     "Population column(s) 'x' (2 null, 1 non-finite) hold null, NaN or infinite values. They would make the "
     "simulated outcomes of their areas NaN or infinite and distort every indicator there. Fill or drop those rows (drop_nulls=True drops rows with nulls)."),
    (lambda p: _set(_set(p, "x", [3], None), "x", [7], float("inf")), True,
     "Population data contains missing values",
     "Population column(s) 'x' (1 non-finite) hold null, NaN or infinite values. They would make the "
     "simulated outcomes of their areas NaN or infinite and distort every indicator there. Fill or drop those rows (drop_nulls=True drops rows with nulls)."),
    (lambda p: p.with_columns(pl.col("area") + 10), False, "No common areas",
     "None of the 4 sample areas in column 'area' appears in the population data (sample: '1', '2', '3'; "
     "population: '11', '12', '13'). Check that both frames identify areas the same way."),
]


@pytest.mark.parametrize("change, drop_nulls, title, detail", POP_CASES,
                         ids=["no rows", "all dropped", "null area", "null and NaN", "inf", "no shared area"])
def test_unusable_population_is_refused(tiny, change, drop_nulls, title, detail):
    smp, pop = tiny
    err = _model_error(lambda: _fit(smp, change(pop), drop_nulls=drop_nulls))
    assert (err.title, err.detail) == (title, detail)


def test_population_rows_with_null_covariates_are_dropped_when_asked(tiny):
    smp, pop = tiny
    # Area 4 keeps one unit: a census of one has no inequality.
    short = _set(pop, "x", list(range(31, 40)), None)
    result = _fit(smp, short, drop_nulls=True, indicators="gini")
    assert [p.pred for p in result.prediction if p.area == 4] == [0.0]


def test_area_identifiers_match_as_standardised_text_and_keep_the_population_type(tiny):
    smp, pop = tiny
    text_ids = smp.with_columns(pl.format("00{}", pl.col("area")).alias("area"))
    float_pop = pop.with_columns(pl.col("area").cast(pl.Float64))
    result = _fit(text_ids, float_pop)
    assert [p.area for p in result.prediction] == [1.0, 2.0, 3.0, 4.0]
    assert result.to_polars("predictions").schema["area"] == pl.Float64
    # n_reps=0 leaves the MSEs NaN, which compare unequal as record fields.
    assert_frame_equal(result.to_polars("predictions").drop("area"), _fit(smp, pop).to_polars("predictions").drop("area"))


# ---------------------------------------------------------------------------
# Poverty line and plausibility
# ---------------------------------------------------------------------------


def test_callable_threshold_sees_the_sample_outcome_as_read(tiny):
    smp, pop = tiny
    seen = []
    result = _fit(smp, pop, transform_shift=5.0, indicators="fgt0",
                  threshold=lambda y: seen.append(y.copy()) or 1e-3)
    np.testing.assert_array_equal(np.sort(seen[0]), np.sort(smp["y"].to_numpy()))
    assert all(p.pred == 0.0 for p in result.prediction)


LINE_FIX = (
    "Pass the line in the outcome's units, or a function of the sample outcome that returns it "
    "(e.g. threshold=lambda y: 0.6 * np.median(y))."
)
NOT_POSITIVE = "threshold must give a positive poverty line for the poverty headcount, gap and severity, got"


@pytest.mark.parametrize(
    "threshold, indicators, error, message",
    [
        (float("nan"), "mean", ValueError, "threshold must give a finite poverty line, got nan."),
        (lambda y: float("inf"), "gini", ValueError, "threshold must give a finite poverty line, got inf."),
        (None, "mean", TypeError, "threshold=None is not a poverty line."),
        ("median", "mean", ValueError, "threshold='median' is not a poverty line."),
        (lambda y: None, "mean", TypeError, "threshold returned None, which is not a poverty line."),
        (0.0, "fgt0", ValueError, f"{NOT_POSITIVE} 0.0."),
        (-2, ["mean", "gap"], ValueError, f"{NOT_POSITIVE} -2.0."),
        (lambda y: -float(np.median(y)), "severity", ValueError, NOT_POSITIVE),
    ],
    ids=["nan", "inf-returned", "None", "text", "None-returned", "zero", "negative", "negative-returned"],
)
def test_unusable_poverty_line_is_refused(tiny, threshold, indicators, error, message):
    smp, pop = tiny
    with pytest.raises(error) as info:
        _fit(smp, pop, threshold=threshold, indicators=indicators)
    assert str(info.value).startswith(message) and str(info.value).endswith(LINE_FIX)


@pytest.mark.parametrize("threshold", [-1.0, 0.0, float("nan"), "low"])
def test_a_given_poverty_line_is_checked_before_any_data_is_read(tiny, threshold):
    # The sample lacks its outcome: reading it would fail with another error.
    smp, pop = tiny
    with pytest.raises((ValueError, TypeError), match="threshold"):
        _fit(smp.drop("y"), pop, threshold=threshold, indicators="headcount")


def test_indicators_that_ignore_the_poverty_line_accept_any_finite_one(tiny):
    smp, pop = tiny
    names = ["mean", "median", "gini", "qsr", named]
    below_zero = _fit(smp, pop, threshold=-5.0, indicators=names)
    positive = _fit(smp, pop, threshold=3.0, indicators=names)
    assert [p.pred for p in below_zero.prediction] == [p.pred for p in positive.prediction]


def huge(y, mask, N_i, threshold):
    return jnp.full(y.shape[0], -1.0e6)


def test_implausible_estimates_are_logged_and_kept(tiny, caplog):
    smp, pop = tiny
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp, pop, indicators=["mean", huge])
    observed = float(np.max(np.abs(smp["y"].to_numpy())))
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"Indicator 'huge': 4 area estimate(s) exceed 10x the largest observed outcome (max 1e+06 vs observed "
        f"{observed:.3g}). The 'log' back-transformation amplifies extreme simulated draws, and unbounded "
        "indicators have no protection against this; their bootstrap MSEs are unreliable too. Consider a "
        "bounded indicator, transformation='log' or 'none', or a larger n_mc. See the 'indicators' note in "
        "UnitLevel.ebp."
    ]
    assert [p.pred for p in result.prediction if p.indicator == "huge"] == [-1e6] * 4


def test_proportions_and_ratios_are_not_held_to_the_outcome_scale(tiny, caplog):
    # An outcome in millions: every headcount dwarfs it, and none is amiss. Under the
    # log transformation a change of units only shifts the transformed outcome, so the
    # proportions and ratios are those of the fit in the original units.
    smp, pop = tiny
    c = 1e-6
    names = ["fgt0", "fgt1", "fgt2", "gini", "qsr"]
    plain = _fit(smp, pop, indicators=names)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        scaled = _fit(smp.with_columns(pl.col("y") * c), pop, indicators=names, threshold=3.0 * c)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == []
    assert max(p.pred for p in scaled.prediction if p.indicator == "Poverty Headcount") > 10 * 6.06 * c
    np.testing.assert_allclose([p.pred for p in scaled.prediction], [p.pred for p in plain.prediction],
                               rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "outcome_scale, kw, areas, what, fix",
    [
        (1.0, dict(transformation="boxcox", boxcox_param=-2.0), [1, 2, 3, 4],
         "lay beyond the domain of the inverse Box-Cox transformation with lambda=-2 (lambda*y* + 1 <= 0: above "
         "every finite outcome) or overflowed float32",
         "Use transformation='log', or boxcox_bounds or boxcox_param that keep lambda >= 0."),
        # log y near 88.7, where exp overflows float32.
        (np.exp(87.0), dict(transformation="log"), [1, 2, 3, 4],
         "overflowed float32 (above about 3.4e38) under the 'log' back-transformation",
         "Rescale the outcome (say, to thousands) or check the model."),
        # Outcomes up to 1.8e19, whose squares reach 3.4e38: a draw a little higher
        # overflows as its square, not as itself.
        (3e18, dict(transformation="boxcox", boxcox_param=2.0), [1, 3, 4],
         "overflowed float32 under the 'boxcox' transformation with lambda=2: their power "
         "(y + transform_shift)**lambda passed about 3.4e38, as it does for y + transform_shift above about "
         "1.84e+19",
         "Rescale the outcome (say, to thousands) or check the model."),
    ],
    ids=["negative lambda", "overflow", "power overflow"],
)
def test_infinite_simulated_outcomes_are_logged_once(tiny, caplog, outcome_scale, kw, areas, what, fix):
    smp, pop = tiny
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp.with_columns(pl.col("y") * outcome_scale), pop, indicators=["mean", "fgt0"], **kw)
    (message,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    count, rest = message.split(" ", 1)
    assert 0 < int(count) <= 10 * 40  # n_mc censuses of 40 units
    assert rest == (
        f"simulated outcome(s) in {len(areas)} area(s) ({', '.join(map(str, areas))}) {what}. They count as +inf, "
        "above every other outcome: not poor in the headcount, gap and severity, the largest value for the median, "
        f"and the mean, Gini and quintile share ratio of those areas are not finite. {fix}"
    )
    assert [p.area for p in result.prediction if p.indicator == "Mean" and np.isinf(p.pred)] == areas


def test_infinite_outcomes_name_their_areas_in_the_results_order(tiny, caplog):
    # As text, 10 comes before 9; as floats, the two largest would fall together.
    ids = pl.col("area").replace_strict([1, 2, 3, 4], [9, 10, 2**53 + 1, 2**53 + 2])
    smp, pop = (frame.with_columns(ids) for frame in tiny)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp, pop, indicators=["mean", "fgt0"], transformation="boxcox", boxcox_param=-2.0)
    (message,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert " in 4 area(s) (9, 10, 9007199254740993, 9007199254740994) lay beyond the domain" in message
    assert [p.area for p in result.prediction] == [9, 9, 10, 10, 2**53 + 1, 2**53 + 1, 2**53 + 2, 2**53 + 2]


def _at_scale(tiny, levels, unit):
    """`tiny` with its sample outcome moved to `levels` by area (around its own 4) and
    multiplied by `unit`."""
    smp, pop = tiny
    level = pl.col("area").replace_strict([1, 2, 3, 4], list(levels), return_dtype=pl.Float64)
    return smp.with_columns(((level + pl.col("y") - 4.0) * unit).alias("y")), pop


# float32 holds up to 3.4e38: in units of 1e37, a draw near 20 is finite, while the
# mean's sum of such draws and the median's average of the middle two pass it.
@pytest.mark.parametrize(
    "levels, drawn_infinite, overflowed",
    [
        ((25.0,) * 4, [], [1, 2, 3, 4]),
        # Area 4's draws around 34 are themselves infinite half the time.
        ((20.0, 20.0, 20.0, 34.0), [4], [1, 2, 3]),
    ],
    ids=["every area", "beside infinite draws"],
)
def test_estimates_that_overflow_from_finite_draws_are_logged_once(tiny, caplog, levels, drawn_infinite, overflowed):
    indicators = ["mean", "median", "fgt0"]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(*_at_scale(tiny, levels, 1e37), transformation="none", indicators=indicators,
                      threshold=min(levels) * 1e37)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    areas = ", ".join(map(str, overflowed))
    overflow = (
        f"The estimate(s) of 'Mean', 'Median' in {len(overflowed)} area(s) ({areas}) are not finite: they "
        "overflowed float32 (above about 3.4e38) while they were computed from finite simulated outcomes. Rescale "
        "the outcome (say, to thousands)."
    )
    assert overflow in messages
    drawn = [m for m in messages if m != overflow]
    if drawn_infinite:
        (message,) = drawn
        assert f" in 1 area(s) ({drawn_infinite[0]}) overflowed float32 (above about 3.4e38) under the 'none' " in (
            message
        )
    else:
        assert drawn == []
    pred = {(p.indicator, p.area): p.pred for p in result.prediction}
    assert [a for a in (1, 2, 3, 4) if not np.isfinite(pred["Mean", a])] == overflowed + drawn_infinite
    assert [a for a in overflowed if np.isfinite(pred["Median", a])] == []
    # The headcount is that of the same outcome in units of 1e37, where nothing overflows.
    plain = _fit(*_at_scale(tiny, levels, 1.0), transformation="none", indicators=indicators,
                 threshold=min(levels))
    plain_pred = {(p.indicator, p.area): p.pred for p in plain.prediction}
    np.testing.assert_allclose([pred["Poverty Headcount", a] for a in overflowed],
                               [plain_pred["Poverty Headcount", a] for a in overflowed], rtol=0, atol=1e-6)


def undefined(y, mask, N_i, threshold):
    return jnp.full(y.shape[0], jnp.nan)


def test_an_own_indicator_that_is_not_finite_from_finite_draws_is_logged_once(tiny, caplog):
    smp, pop = tiny
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp, pop, indicators=["mean", undefined])
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "The indicator function(s) 'undefined' returned values that are not finite in 4 area(s) "
        "(1, 2, 3, 4) from finite simulated outcomes. Check the function, or rescale the outcome if it overflowed "
        "float32."
    ]
    assert all(np.isfinite(p.pred) for p in result.prediction if p.indicator == "Mean")


# The own functions' mean of a census, against the line: NaN at or above it (areas 3
# and 4 of `_at_scale(tiny, (1, 1, 25, 25), 1e37)`, whose sums overflow), or below it
# (areas 1 and 2).
def nan_above_the_line(y, mask, N_i, threshold):
    return jnp.where(jnp.sum(y * mask, axis=1) / N_i < threshold, 0.0, jnp.nan)


def nan_below_the_line(y, mask, N_i, threshold):
    return jnp.where(jnp.sum(y * mask, axis=1) / N_i < threshold, jnp.nan, 0.0)


_OWN_NOT_FINITE = (
    "from finite simulated outcomes. Check the function, or rescale the outcome if it overflowed float32."
)


@pytest.mark.parametrize(
    "indicators, messages",
    [
        ([nan_above_the_line],
         ["The indicator function(s) 'nan_above_the_line' returned values that are not finite in 2 area(s) (3, 4) "
          + _OWN_NOT_FINITE]),
        (["median", nan_below_the_line],
         ["The estimate(s) of 'Median' in 2 area(s) (3, 4) are not finite: they overflowed float32 (above about "
          "3.4e38) while they were computed from finite simulated outcomes. Rescale the outcome (say, to "
          "thousands). The indicator function(s) 'nan_below_the_line' returned values that are not finite in 2 "
          "area(s) (1, 2) " + _OWN_NOT_FINITE]),
        ([nan_below_the_line, nan_above_the_line],
         ["The indicator function(s) 'nan_below_the_line' returned values that are not finite in 2 area(s) (1, 2) "
          "and 'nan_above_the_line' in 2 area(s) (3, 4) " + _OWN_NOT_FINITE]),
    ],
    ids=["later areas", "built-in and own", "two own"],
)
def test_each_indicator_not_finite_from_finite_draws_is_named_with_its_own_areas(tiny, caplog, indicators, messages):
    # In units of 1e37, areas 3 and 4 (around 25) overflow a sum of their outcomes and the
    # median's average of two; areas 1 and 2 (around 1) do not. No draw is infinite.
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(*_at_scale(tiny, (1.0, 1.0, 25.0, 25.0), 1e37), transformation="none",
                      indicators=indicators, threshold=5e37)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == messages
    not_finite = {}
    for p in result.prediction:
        if not np.isfinite(p.pred):
            not_finite.setdefault(p.indicator, []).append(p.area)
    named = {"Median": [3, 4], "nan_above_the_line": [3, 4], "nan_below_the_line": [1, 2]}
    assert not_finite == {name: named[name] for name in not_finite} and len(not_finite) == len(indicators)


def _near_the_domain(levels, seed):
    """Three areas of ten units, four sampled, whose outcome is Box-Cox normal with
    lambda = -0.3 (y* < 1/0.3 = 3.33) around y* = `levels` by area, through the
    covariate: the higher an area, the more of its draws lie beyond the domain."""
    rng = np.random.default_rng(seed)
    area = np.repeat([1, 2, 3], 10)
    x = np.asarray(levels)[area - 1] + rng.normal(0, 0.1, 30)
    y_star = np.minimum(x + rng.normal(0, 0.1, 3)[area - 1] + rng.normal(0, 0.3, 30), 3.2)
    pop = pl.DataFrame({"area": area, "x": x, "y": (1 - 0.3 * y_star) ** (1 / -0.3)})
    return pop.group_by("area", maintain_order=True).head(4), pop.drop("y")


DOMAIN = (
    "lay beyond the domain of the inverse Box-Cox transformation with lambda=-0.3 (lambda*y* + 1 <= 0: above "
    "every finite outcome) or overflowed float32"
)
DOMAIN_FIX = "Use transformation='log', or boxcox_bounds or boxcox_param that keep lambda >= 0."


@pytest.mark.parametrize(
    "levels, seed, first, named",
    [
        # The point estimates meet none: every mean is finite, area 3's MSE is not.
        ((0.0, 1.0, 2.6), 0,
         "{boot} simulated outcome(s) in the bootstrap's replicates (their censuses and estimates) " + DOMAIN
         + "; the point estimates met none. They count as +inf, above every other outcome, and make a "
         "replicate's mean, Gini and quintile share ratio not finite",
         [3]),
        # Both: the point estimates in area 3, the replicates also in area 2.
        ((0.0, 2.6, 2.7), 3,
         "{point} simulated outcome(s) in 1 area(s) (3) " + DOMAIN + ". They count as +inf, above every other "
         "outcome: not poor in the headcount, gap and severity, the largest value for the median, and the mean, "
         "Gini and quintile share ratio of those areas are not finite. The bootstrap's replicates met {boot} more "
         "in their censuses and estimates",
         [2, 3]),
    ],
    ids=["bootstrap only", "point estimates and bootstrap"],
)
def test_the_warning_names_the_areas_whose_mse_the_bootstrap_made_not_finite(caplog, levels, seed, first, named):
    smp, pop = _near_the_domain(levels, seed)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = _fit(smp, pop, transformation="boxcox", boxcox_param=-0.3, indicators=["mean", "fgt0"],
                      threshold=2.0, n_reps=5)
    (message,) = [r.getMessage() for r in caplog.records if r.name == LOGGER and "simulated" in r.getMessage()]
    areas = ", ".join(map(str, named))
    expected = (
        first + f": the MSE of 'Mean' is not finite in {len(named)} area(s) ({areas}) for that reason. {DOMAIN_FIX}"
    )
    pattern = re.escape(expected).replace(r"\{point\}", r"(?P<point>\d+)").replace(r"\{boot\}", r"(?P<boot>\d+)")
    counts = re.fullmatch(pattern, message).groupdict()
    assert all(int(n) > 0 for n in counts.values())
    mse = {p.area: p.mse for p in result.prediction if p.indicator == "Mean"}
    # Named are exactly the areas whose MSE is not finite; area 1's is, and its headcount's everywhere.
    assert [a for a, v in mse.items() if not np.isfinite(v)] == named and np.isfinite(mse[1])
    assert all(np.isfinite(p.mse) for p in result.prediction if p.indicator == "Poverty Headcount")
    if "point" not in counts:
        assert all(np.isfinite(p.pred) for p in result.prediction)


def test_intercept_only_model_is_fitted_and_predicted(tiny):
    smp, pop = tiny
    result = _fit(smp, pop.drop("x"), x=[])
    assert [fe.term for fe in result.fixed_effects] == ["Intercept"]
    np.testing.assert_allclose(result.fixed_effects[0].est, np.log(smp["y"]).mean(), atol=0.2)
    assert [p.area for p in result.prediction] == [1, 2, 3, 4]
    assert all(np.isfinite(p.pred) and p.pred > 0 for p in result.prediction)


# ---------------------------------------------------------------------------
# Layout helpers
# ---------------------------------------------------------------------------


def test_padded_sample_of_an_intercept_only_model_keeps_its_units(tiny):
    smp, _ = tiny
    frame = smp.with_columns(pl.col("area").cast(pl.Utf8))
    layout = _eblup._padded_sample(frame, "area", [], ["1", "2", "3", "4"], ["1", "2", "3", "4", "5"])
    assert layout.X.shape == (4, 3, 1)
    np.testing.assert_array_equal(layout.X[..., 0], 1.0)
    np.testing.assert_array_equal(layout.mask, 1.0)
    np.testing.assert_array_equal(layout.area_idx_in_pop, [0, 1, 2, 3])


def test_population_rows_hold_every_area_once_in_frame_order(tiny):
    _, pop = tiny
    # Unequal areas, rows shuffled across areas: each area keeps its own row order.
    census = pl.concat([pop.filter(pl.col("area") != 2), pop.filter(pl.col("area") == 2).head(4)])
    census = census.sample(fraction=1.0, shuffle=True, seed=3)
    layout = _ebp._ebp_population(census, "area", [pl.col("x")], ["x"], False)
    np.testing.assert_array_equal(layout.counts, [10, 4, 10, 10])
    for i in range(4):
        expected = census.filter(pl.col("area") == i + 1)["x"].to_numpy()
        np.testing.assert_array_equal(layout.X[layout.offsets[i] : layout.offsets[i + 1], 0], expected.astype(np.float32))

    def own(y, mask, N_i, threshold):
        return jnp.sum(y * mask, axis=1)

    # A caller's own indicator takes the areas in size groups over the same rows.
    groups = _ebp._census_groups(layout, (own,), 4)
    assert [list(np.asarray(g.area)) for g in groups] == [list(i) for i in size_buckets([10, 4, 10, 10], 4)]
    for g in groups:
        idx = np.asarray(g.area)
        np.testing.assert_array_equal(np.asarray(g.start), layout.offsets[idx])
        np.testing.assert_array_equal(np.asarray(g.count), layout.counts[idx])
        assert g.width == layout.counts[idx].max() and g.X.shape == (34, 1)
