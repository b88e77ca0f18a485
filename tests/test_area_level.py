"""Fay-Herriot fits of AreaLevel: published milk-data results, scaling, bootstrap, errors."""

import logging
from pathlib import Path

import jax

# The models package switches JAX to 64-bit before it loads the area model.
jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pytest  # noqa: E402
from oracles import fay_herriot_neg_loglik  # noqa: E402
from orvo import RE, Cat, ModelError, Sample  # noqa: E402
from scipy import optimize  # noqa: E402

from orvo_sae import AreaLevel  # noqa: E402

DATA = Path(__file__).parent / "data"
MILK_TERMS = ["Intercept", "MajorArea_2", "MajorArea_3", "MajorArea_4"]
BOOT_REPS = 200


def _fh(data, method="reml", **kwargs):
    spec = dict(x=[Cat("MajorArea")], area="SmallArea", variance="var")
    spec.update(kwargs)
    return AreaLevel(data).fh("yi", method=method, **spec)


def _column(result, name):
    return np.array([getattr(p, name) for p in result.prediction])


@pytest.fixture(scope="module")
def milk():
    return pl.read_csv(DATA / "milk.csv")


@pytest.fixture(scope="module")
def fits(milk):
    return {m: _fh(milk, method=m) for m in ("REML", "ML")}


@pytest.fixture(scope="module")
def boot(milk):
    """Three bootstrap fits with one seed (the last on data rescaled by 7) and their log lines."""
    records = []
    handler = logging.Handler(level=logging.INFO)
    handler.emit = records.append
    logger = logging.getLogger("orvo_sae.models.area")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    try:
        opts = dict(mse="bootstrap", n_reps=BOOT_REPS, rstate=17)
        first = _fh(milk.lazy(), **opts)
        again = _fh(milk, **opts)
        scaled = _fh(
            milk.with_columns(pl.col("yi") * 7.0, pl.col("var") * 49.0), **opts
        )
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    return first, again, scaled, [r.getMessage() for r in records]


def _reference(method):
    tag = method.lower()
    fit = pl.read_csv(DATA / f"milk_fh_{tag}_fit.csv").row(0, named=True)
    coef = pl.read_csv(DATA / f"milk_fh_{tag}_coef.csv")
    pred = pl.read_csv(DATA / f"milk_fh_{tag}_pred.csv").sort("area")
    return fit, coef, pred


# --- the published milk results -------------------------------------------------------


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_milk_fit_reproduces_published_results(fits, method):
    res = fits[method]
    fit, coef, pred = _reference(method)
    st = res.stats

    assert st.method == method
    assert res.random_effects.est**2 == pytest.approx(fit["refvar"], rel=1e-3)
    assert st.sigma_u**2 == pytest.approx(fit["refvar"], rel=1e-3)
    assert [f.term for f in res.fixed_effects] == MILK_TERMS
    np.testing.assert_allclose([f.est for f in res.fixed_effects], coef["beta"], atol=1e-4)
    np.testing.assert_allclose([f.se for f in res.fixed_effects], coef["std_error"], rtol=1e-3)

    assert [p.area for p in res.prediction] == pred["area"].to_list()
    np.testing.assert_allclose(_column(res, "pred"), pred["eblup"], atol=1e-4)
    np.testing.assert_allclose(_column(res, "mse"), pred["mse"], rtol=1e-3)

    assert st.log_likelihood == pytest.approx(fit["loglike"], abs=1e-3)
    assert st.aic == pytest.approx(fit["AIC"], abs=2e-3)
    assert st.bic == pytest.approx(fit["BIC"], abs=2e-3)
    assert st.kic == pytest.approx(fit["KIC"], abs=2e-3)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_milk_derived_columns(fits, milk, method):
    res = fits[method]
    fit, coef, _ = _reference(method)
    fe = res.fixed_effects
    np.testing.assert_allclose([f.t_score for f in fe], coef["t"], rtol=2e-3)
    # 2 * (1 - Phi(14)) is 0.0 in double precision, hence the absolute floor.
    np.testing.assert_allclose([f.p_value for f in fe], coef["p"], rtol=2e-2, atol=1e-12)
    for f in fe:
        assert (f.lci, f.uci) == pytest.approx((f.est - 1.96 * f.se, f.est + 1.96 * f.se))

    pred, mse = _column(res, "pred"), _column(res, "mse")
    np.testing.assert_allclose(_column(res, "cv"), np.sqrt(mse) / pred)
    np.testing.assert_allclose(_column(res, "lci"), pred - 1.96 * np.sqrt(mse))
    np.testing.assert_allclose(_column(res, "uci"), pred + 1.96 * np.sqrt(mse))
    assert {p.indicator for p in res.prediction} == {"mean"}

    st = res.stats
    D = milk.sort("SmallArea")["var"].to_numpy()
    assert (st.n_obs, st.n_areas, st.sigma_e) == (43, 43, 0.0)
    assert st.icc == pytest.approx(np.mean(fit["refvar"] / (fit["refvar"] + D)), rel=1e-3)
    assert res.level == "Area Level"
    assert res.y == "yi"
    assert res.model_type == "Fay-Herriot (MSE: Prasad-Rao)"
    assert res._area_dtype == pl.Int64
    assert res.random_effects.term == "Area" and res.random_effects.dist == "Normal"


def test_random_effect_se_is_delta_method_of_curvature(fits, milk):
    # Var(sigma_u) = sigma_u^2 * Var(log sigma_u), the latter the inverse curvature of the
    # negative REML log-likelihood in log sigma_u, here by finite differences.
    res = fits["REML"]
    X = np.column_stack(
        [np.ones(43)] + [(milk["MajorArea"] == k).cast(float).to_numpy() for k in (2, 3, 4)]
    )
    y, D = milk["yi"].to_numpy(), milk["var"].to_numpy()

    def reml(log_s):
        return fay_herriot_neg_loglik(np.exp(2 * log_s), X, y, D, "REML")

    log_s, h = np.log(res.stats.sigma_u), 1e-4
    curv = (reml(log_s + h) - 2 * reml(log_s) + reml(log_s - h)) / h**2
    expected_se = res.stats.sigma_u * np.sqrt(1.0 / curv)
    assert res.random_effects.se == pytest.approx(expected_se, rel=1e-3)


@pytest.mark.parametrize("c", [250.0, 1e-3])
def test_rescaling_data_rescales_results(fits, milk, c):
    base = fits["REML"]
    res = _fh(milk.with_columns(pl.col("yi") * c, pl.col("var") * c**2))
    np.testing.assert_allclose(
        [f.est for f in res.fixed_effects], [c * f.est for f in base.fixed_effects], rtol=1e-6
    )
    np.testing.assert_allclose(
        [f.se for f in res.fixed_effects], [c * f.se for f in base.fixed_effects], rtol=1e-6
    )
    assert res.stats.sigma_u == pytest.approx(c * base.stats.sigma_u, rel=1e-6)
    np.testing.assert_allclose(_column(res, "pred"), c * _column(base, "pred"), rtol=1e-6)
    np.testing.assert_allclose(_column(res, "mse"), c**2 * _column(base, "mse"), rtol=1e-6)
    # The Gaussian density of y/c picks up the Jacobian: log L shifts by -N log c.
    assert res.stats.log_likelihood == pytest.approx(
        base.stats.log_likelihood - 43 * np.log(c), rel=1e-6
    )


def test_option_spellings_are_normalised(fits, milk):
    res = _fh(milk, method="  Maximum Likelihood ", mse="Prasad Rao")
    assert res.stats.method == "ML"
    assert res.model_type == "Fay-Herriot (MSE: Prasad-Rao)"
    assert res.stats.sigma_u == pytest.approx(fits["ML"].stats.sigma_u, rel=1e-10)


# --- bootstrap MSE ------------------------------------------------------------------


def test_bootstrap_is_reproducible_and_keeps_eblups(fits, boot):
    first, again, _, messages = boot
    analytical = fits["REML"]
    assert first.model_type == "Fay-Herriot (MSE: Bootstrap)"
    np.testing.assert_array_equal(_column(first, "mse"), _column(again, "mse"))
    np.testing.assert_array_equal(_column(first, "pred"), _column(analytical, "pred"))
    assert messages == [f"Computed MSE using Parametric Bootstrap (B={BOOT_REPS})"] * 3


def test_bootstrap_mse_matches_prasad_rao_within_mc_error(fits, boot):
    mse_boot = _column(boot[0], "mse")
    mse_pr = _column(fits["REML"], "mse")
    ratio = mse_boot / mse_pr
    # Each bootstrap MSE is a mean of B squared errors: relative MC error ~ sqrt(2 / B)
    # per area (0.1 for B = 200); the average over 43 areas is far tighter.
    assert np.all(np.abs(ratio - 1) < 5 * np.sqrt(2 / BOOT_REPS))
    assert np.mean(ratio) == pytest.approx(1.0, abs=0.1)


def test_bootstrap_mse_scales_with_square_of_outcome_scale(boot):
    first, _, scaled, _ = boot
    np.testing.assert_allclose(_column(scaled, "mse"), 49.0 * _column(first, "mse"), rtol=1e-6)


# --- intercept-only model -----------------------------------------------------------


def _dense_reml_intercept_only(y, D):
    def neg_reml(log_s2):
        return fay_herriot_neg_loglik(np.exp(log_s2), np.ones((len(y), 1)), y, D, "REML", constants=False)

    fit = optimize.minimize_scalar(
        neg_reml, bounds=(-12, 2), method="bounded", options={"xatol": 1e-10}
    )
    s2 = np.exp(fit.x)
    w = 1.0 / (s2 + D)
    return s2, np.sum(w * y) / np.sum(w), np.sqrt(1.0 / np.sum(w))


@pytest.mark.parametrize(
    "x", [[], (), Cat("One")], ids=["empty-list", "empty-tuple", "single-level-cat"]
)
def test_intercept_only_model_fits(milk, x):
    data = milk.with_columns(pl.lit("all").alias("One"))
    res = _fh(data, x=x, area=RE("SmallArea"))
    s2, beta, se = _dense_reml_intercept_only(milk["yi"].to_numpy(), milk["var"].to_numpy())

    assert [f.term for f in res.fixed_effects] == ["Intercept"]
    assert res.stats.sigma_u**2 == pytest.approx(s2, rel=1e-4)
    assert res.fixed_effects[0].est == pytest.approx(beta, abs=1e-6)
    assert res.fixed_effects[0].se == pytest.approx(se, rel=1e-4)
    # k = p + 1 = 2 parameters.
    assert res.stats.aic == pytest.approx(-2 * res.stats.log_likelihood + 4)
    assert len(res.prediction) == 43


# --- errors and the fitted slot -----------------------------------------------------

_NOT_A_FRAME = (
    "AreaLevel takes a Polars DataFrame or LazyFrame with one row per area. To start "
    "from a orvo.Sample, aggregate it first with sample.estimation.<statistic>(y=..., "
    "by=<area>) and pass the result."
)


@pytest.mark.parametrize(
    "data", [None, {"yi": [1.0]}, np.ones((3, 2)), Sample(None)],
    ids=["none", "dict", "ndarray", "sample"],
)
def test_constructor_rejects_non_polars_input(data):
    with pytest.raises(TypeError) as info:
        AreaLevel(data)
    assert str(info.value) == _NOT_A_FRAME


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(method="bayes"),
         "method='bayes' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        (dict(method="bayes", mse="jackknife"),
         "method='bayes' is not recognised. Expected one of ['ML', 'REML'] (case-insensitive)."),
        (dict(mse="jackknife"),
         "mse='jackknife' is not recognised. Expected one of ['analytical', 'bootstrap'] "
         "(case-insensitive)."),
    ],
)
def test_unknown_option_fails_before_reading_data(options, message):
    # Collecting this query would fail on the missing columns.
    model = AreaLevel(pl.LazyFrame({"a": [1.0]}))
    with pytest.raises(ValueError) as info:
        model.fh("yi", x=["nope"], area="SmallArea", variance="var", **options)
    assert str(info.value) == message
    assert model.fitted is None


@pytest.mark.parametrize(
    "override, named",
    [
        (dict(y="income"), "Column 'income' is"),
        (dict(area="district"), "Column 'district' is"),
        (dict(variance="se2"), "Column 'se2' is"),
        (dict(x=["MajorArea", "urban"]), "Column 'urban' is"),
        (dict(x=[Cat("Major")], y="yi_"),
         "Columns 'yi_' (did you mean 'yi'?), 'Major' (did you mean 'MajorArea'?) are"),
    ],
    ids=["outcome", "area", "variance", "covariate", "two-near-misses"],
)
def test_missing_column_names_the_column_and_the_frame_without_a_query_plan(milk, override, named):
    spec = dict(y="yi", x=[Cat("MajorArea")], area="SmallArea", variance="var")
    spec.update(override)
    y = spec.pop("y")
    with pytest.raises(ModelError) as info:
        AreaLevel(milk).fh(y, **spec)
    err = info.value
    assert (err.title, err.code) == ("Missing columns", "MISSING_COLUMN")
    assert err.detail == (
        f"{named} not in the data, whose columns are 'SmallArea', 'ni', 'yi', 'SD', 'CV' and 2 more. "
        "Check the column names given to the fit."
    )
    # Checked against the schema: no Polars error, with its query plan, rides along.
    assert err.__context__ is None and err.__cause__ is None


@pytest.mark.parametrize(
    "rows, drop_nulls",
    [("none", False), ("none", True), ("all-null", True)],
)
def test_empty_dataset(milk, rows, drop_nulls):
    if rows == "none":
        data = milk.head(0)
    else:
        data = milk.with_columns(pl.lit(None, dtype=pl.Float64).alias("var"))
    with pytest.raises(ModelError) as info:
        _fh(data, drop_nulls=drop_nulls)
    assert (info.value.title, info.value.detail, info.value.code) == (
        "Empty dataset", "Dataset empty.", None
    )


def test_drop_nulls_drops_rows_with_any_null(milk, fits):
    data = milk.with_columns(
        pl.when(pl.col("SmallArea") == 5).then(None).otherwise(pl.col("yi")).alias("yi")
    )
    res = _fh(data, drop_nulls=True)
    assert [p.area for p in res.prediction] == [a for a in range(1, 44) if a != 5]


def test_fitted_holds_the_last_successful_result_only(milk):
    model = AreaLevel(milk.lazy())
    assert model.fitted is None
    spec = dict(x=[Cat("MajorArea")], area="SmallArea", variance="var")
    first = model.fh("yi", **spec)
    assert model.fitted is first
    second = model.fh("yi", method="ml", **spec)
    assert model.fitted is second and second is not first

    # One iteration: the optimiser cannot converge from its start.
    with pytest.raises(ModelError) as info:
        model.fh("yi", max_iter=1, **spec)
    assert (info.value.title, info.value.detail) == (
        "Optimization failed", "BFGS optimizer did not converge."
    )
    with pytest.raises(ModelError):
        model.fh("yi", x=["missing"], area="SmallArea", variance="var")
    assert model.fitted is second


# --- covariates in awkward units, the optimiser's tolerance, p-values ----------------


@pytest.fixture(scope="module")
def with_z(milk):
    """Milk with a continuous covariate z of spread ~0.3, and its plain fit."""
    data = milk.with_columns((pl.col("SmallArea") * 0.37 % 1.0).alias("z"))
    return data, _fh(data, x=[Cat("MajorArea"), "z"])


@pytest.mark.parametrize(
    "offset, scale, rtol",
    [(1e6, 1.0, 1e-8), (1e9, 1.0, 1e-6), (0.0, 1e-12, 1e-8), (0.0, 1e12, 1e-8)],
    ids=["offset-1e6", "offset-1e9", "scale-1e-12", "scale-1e12"],
)
def test_covariate_units_change_only_their_own_coefficients(with_z, offset, scale, rtol):
    # z' = scale * z + offset: the slope becomes slope / scale, the intercept absorbs
    # -slope * offset / scale, and nothing else changes. (At 1e9 the data themselves
    # keep only ~7 digits of z, hence the looser tolerance.)
    data, base = with_z
    res = _fh(data.with_columns(pl.col("z") * scale + offset), x=[Cat("MajorArea"), "z"])
    est = {f.term: f.est for f in base.fixed_effects}
    expected = [est["Intercept"] - est["z"] * offset / scale,
                *(est[t] for t in MILK_TERMS[1:]), est["z"] / scale]
    np.testing.assert_allclose([f.est for f in res.fixed_effects], expected, rtol=rtol)
    np.testing.assert_allclose(
        [f.se for f in res.fixed_effects[1:]],
        [f.se for f in base.fixed_effects[1:-1]] + [base.fixed_effects[-1].se / scale],
        rtol=rtol,
    )
    assert res.stats.sigma_u == pytest.approx(base.stats.sigma_u, rel=rtol)
    assert res.stats.log_likelihood == pytest.approx(base.stats.log_likelihood, rel=rtol)
    for name in ("pred", "mse"):
        np.testing.assert_allclose(_column(res, name), _column(base, name), rtol=rtol)


def test_tol_reaches_the_optimiser(milk, fits):
    # A loose gradient tolerance stops the search earlier, at a visibly different
    # point; the default stays within the published tolerances (checked above).
    loose = _fh(milk, tol=1e-1)
    fit, _, _ = _reference("REML")
    assert loose.stats.sigma_u != fits["REML"].stats.sigma_u
    assert abs(loose.stats.sigma_u**2 / fit["refvar"] - 1) > 1e-3


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_p_values_come_from_the_normal_upper_tail(fits, method):
    from scipy.stats import norm

    fe = fits[method].fixed_effects
    expected = [2 * norm.sf(abs(f.t_score)) for f in fe]
    np.testing.assert_allclose([f.p_value for f in fe], expected, rtol=1e-12)
    # The intercept's z is about 14: 2·(1 - Φ(14)) would round to exactly 0.
    assert 0.0 < fe[0].p_value < 1e-40
