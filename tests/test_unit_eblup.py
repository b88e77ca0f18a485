"""UnitLevel.eblup checked against independent computations: the dense likelihood
and its exact maximum (tests/oracles.py), the EBLUP and its analytical MSE by formula, and a parametric
bootstrap that must agree with that MSE within Monte Carlo error."""

import datetime
import logging

import numpy as np
import polars as pl
import pytest
from orvo import RE, Feature, ModelError
from oracles import DenseNestedError

from orvo_sae import UnitLevel

M_SAMPLE, M_POP = 30, 35  # areas 31 to 35 of the population have no sample
BETA = np.array([2.0, 1.5, -0.7])
SIGMA_U, SIGMA_E = 0.8, 1.2
X_COLS = ["x1", "x2"]
BOOT_REPS = 100  # one full bootstrap batch: every bootstrap test shares its compiled shape


def _generate(seed, m_sample=M_SAMPLE, m_pop=M_POP, shift=0.0):
    """A sample of 3 to 14 units per area drawn from the nested-error model, and a
    census of 40 to 80 units per area (the first `m_sample` areas are sampled)."""
    rng = np.random.default_rng(seed)
    n_i = rng.integers(3, 15, m_sample)
    area = np.repeat(np.arange(1, m_sample + 1), n_i)
    n = area.size
    x1, x2 = rng.normal(size=n), rng.uniform(0, 3, n)
    u = rng.normal(0.0, SIGMA_U, m_sample)
    y = shift + BETA[0] + BETA[1] * x1 + BETA[2] * x2 + u[area - 1] + rng.normal(0.0, SIGMA_E, n)
    sample = pl.DataFrame({"area": area, "y": y, "x1": x1, "x2": x2})
    N_i = rng.integers(40, 81, m_pop)
    pop_area = np.repeat(np.arange(1, m_pop + 1), N_i)
    census = pl.DataFrame(
        {
            "area": pop_area,
            "x1": rng.normal(size=pop_area.size),
            "x2": rng.uniform(0, 3, pop_area.size),
        }
    )
    return sample, census


def _aggregate(census):
    return census.group_by("area").agg(pl.len().alias("N"), pl.col(X_COLS).mean()).sort("area")


def _design(frame, intercept=True):
    X = frame.select(X_COLS).to_numpy()
    return np.column_stack([np.ones(len(X)), X]) if intercept else X


def _dense(frame, intercept=True):
    return DenseNestedError(_design(frame, intercept), frame["y"].to_numpy(), frame["area"].to_numpy())


def _eblup(sample, pop, method="reml", **kwargs):
    return UnitLevel(sample).eblup("y", X_COLS, "area", pop, method=method, **kwargs)


def _by_area(result, field="pred"):
    return {p.area: getattr(p, field) for p in result.prediction}


def _column(result, field):
    return np.array([getattr(p, field) for p in result.prediction])


def _beta(result):
    return np.array([fe.est for fe in result.fixed_effects])


@pytest.fixture(scope="module")
def data():
    sample, census = _generate(3)
    return sample, census, _aggregate(census)


@pytest.fixture(scope="module")
def fits(data):
    sample, census, _ = data
    return {method: _eblup(sample, census, method) for method in ("REML", "ML")}


@pytest.fixture(scope="module")
def shifted():
    """A sample whose outcome has mean about 50, for a model without intercept."""
    sample, census = _generate(3, shift=48.0)
    return sample, census


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("intercept", [True, False], ids=["intercept", "no-intercept-mean-50"])
def test_fit_is_the_dense_likelihood_maximum(data, shifted, fits, method, intercept):
    # Without an intercept the outcome must not be centred before the fit: a centred
    # fit has an implicit intercept and would report sigma_u near 0.8 instead of ~50.
    sample, census = (data[0], data[1]) if intercept else shifted
    result = fits[method] if intercept else _eblup(sample, census, method, intercept=False)
    dense = _dense(sample, intercept)
    sigma_e, sigma_u, beta = dense.optimum(method)

    assert [fe.term for fe in result.fixed_effects] == (["Intercept"] if intercept else []) + X_COLS
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    assert result.stats.sigma_e == pytest.approx(sigma_e, rel=1e-6)
    np.testing.assert_allclose(_beta(result), beta, rtol=1e-6)
    if not intercept:
        assert sigma_u > 40

    # Standard errors and the likelihood at the reported components.
    s_e, s_u = result.stats.sigma_e, result.stats.sigma_u
    _, XtVX = dense.gls(s_e, s_u)
    np.testing.assert_allclose(
        [fe.se for fe in result.fixed_effects], np.sqrt(np.diag(np.linalg.inv(XtVX))), rtol=1e-5
    )
    log_l = dense.log_likelihood(s_e, s_u, method)
    assert result.stats.log_likelihood == pytest.approx(log_l, rel=1e-8)
    k, n = dense.p + 2, dense.n
    assert result.stats.aic == pytest.approx(-2 * log_l + 2 * k, rel=1e-8)
    assert result.stats.bic == pytest.approx(-2 * log_l + k * np.log(n), rel=1e-8)
    assert result.stats.kic == pytest.approx(-2 * log_l + 3 * k, rel=1e-8)
    assert result.stats.icc == pytest.approx(s_u**2 / (s_u**2 + s_e**2), rel=1e-12)
    assert (result.stats.method, result.stats.n_obs, result.stats.n_areas) == (method, n, M_POP)
    assert result.random_effects.est == s_u and result.random_effects.term == "Area"


def test_a_loose_tol_still_ends_at_the_dense_likelihood_maximum(data):
    # The optimiser stops early at this gradient bound; the Newton steps after it do not.
    sample, census, _ = data
    result = _eblup(sample, census, "reml", tol=1e-2)
    sigma_e, sigma_u, beta = _dense(sample).optimum("REML")
    assert result.stats.sigma_u == pytest.approx(sigma_u, rel=1e-6)
    assert result.stats.sigma_e == pytest.approx(sigma_e, rel=1e-6)
    np.testing.assert_allclose(_beta(result), beta, rtol=1e-6)


def _expected(sample, census, result):
    """EBLUP and analytical MSE of every population area, by formula, at the fitted
    sigma_u, sigma_e and beta; beta's covariance from the dense GLS."""
    s_u2, s_e2 = result.stats.sigma_u**2, result.stats.sigma_e**2
    beta = _beta(result)
    _, XtVX = _dense(sample).gls(result.stats.sigma_e, result.stats.sigma_u)
    C = np.linalg.inv(XtVX)
    n, p = sample.height, len(beta)
    var_e, var_u = 2 * s_e2**2 / (n - p), 2 * s_u2**2 / M_SAMPLE
    area, y, X = sample["area"].to_numpy(), sample["y"].to_numpy(), _design(sample)
    pop_area, X_pop = census["area"].to_numpy(), _design(census)
    est, mse = {}, {}
    for a in np.unique(pop_area):
        xbar_pop = X_pop[pop_area == a].mean(axis=0)
        in_a = area == a
        n_a = in_a.sum()
        if n_a == 0:
            est[a] = xbar_pop @ beta
            mse[a] = s_u2 + xbar_pop @ C @ xbar_pop
            continue
        gamma = s_u2 / (s_u2 + s_e2 / n_a)
        xbar = X[in_a].mean(axis=0)
        est[a] = xbar_pop @ beta + gamma * (y[in_a].mean() - xbar @ beta)
        v = s_u2 + s_e2 / n_a
        d_e, d_u = -s_u2 / (n_a * v**2), (s_e2 / n_a) / v**2
        g3 = v * (d_e**2 * var_e + d_u**2 * var_u)
        a_vec = xbar_pop - gamma * xbar
        mse[a] = s_u2 * (1 - gamma) + a_vec @ C @ a_vec + 2 * g3
    return est, mse


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_eblups_and_analytical_mse_by_formula(data, fits, method):
    sample, census, _ = data
    result = fits[method]
    est, mse = _expected(sample, census, result)
    assert sorted(_by_area(result)) == list(range(1, M_POP + 1))
    for a, value in _by_area(result).items():
        assert value == pytest.approx(est[a], rel=1e-10)
    for a, value in _by_area(result, "mse").items():
        assert value == pytest.approx(mse[a], rel=1e-6)
    assert result.model_type == "BHF (EBLUP) - MSE: Analytical"
    assert result.level == "Unit Level"
    assert all(p.indicator == "Mean" for p in result.prediction)


def test_census_and_aggregated_population_agree(data, fits):
    sample, _, aggregated = data
    # Aggregates in another row order and with float sizes change nothing.
    agg = _eblup(
        sample, aggregated.reverse().with_columns(pl.col("N").cast(pl.Float64)), pop_size="N"
    )
    np.testing.assert_allclose(_column(agg, "pred"), _column(fits["REML"], "pred"), rtol=1e-12)
    np.testing.assert_allclose(_column(agg, "mse"), _column(fits["REML"], "mse"), rtol=1e-12)


def test_outcome_units_scale_the_fit(data, fits):
    sample, census, _ = data
    result = _eblup(sample.with_columns(pl.col("y") * 10.0), census)
    base = fits["REML"]
    assert result.stats.sigma_u == pytest.approx(10 * base.stats.sigma_u, rel=1e-7)
    assert result.stats.sigma_e == pytest.approx(10 * base.stats.sigma_e, rel=1e-7)
    np.testing.assert_allclose(_beta(result), 10 * _beta(base), rtol=1e-7)
    np.testing.assert_allclose(_column(result, "mse"), 100 * _column(base, "mse"), rtol=1e-6)


@pytest.fixture(scope="module")
def boot(data):
    """Bootstrap fits: census twice with one seed, aggregated with that seed, another seed."""
    sample, census, aggregated = data
    opts = dict(mse="bootstrap", n_reps=BOOT_REPS)
    return {
        "census": _eblup(sample, census, rstate=11, **opts),
        "again": _eblup(sample, census, rstate=11, **opts),
        "aggregated": _eblup(sample, aggregated, pop_size="N", rstate=11, **opts),
        "other": _eblup(sample, census, rstate=12, **opts),
    }


def test_bootstrap_is_reproducible_with_an_integer_seed(boot, fits):
    census = _column(boot["census"], "mse")
    np.testing.assert_array_equal(census, _column(boot["again"], "mse"))
    # Census counts and aggregated sizes reach the bootstrap as the same numbers.
    np.testing.assert_allclose(census, _column(boot["aggregated"], "mse"), rtol=1e-12)
    assert not np.array_equal(census, _column(boot["other"], "mse"))
    np.testing.assert_array_equal(_column(boot["census"], "pred"), _column(fits["REML"], "pred"))
    assert boot["census"].model_type == "BHF (EBLUP) - MSE: Bootstrap"
    assert np.all(census > 0)


def test_bootstrap_mse_matches_analytical_within_mc_error(data):
    """Sizes of a million units make the bootstrap's target the model mean
    xbar'beta + u, the analytical MSE's target; each area's bootstrap MSE is a mean
    of B squared normal errors, relative standard error sqrt(2 / B)."""
    sample, _, aggregated = data
    pop = aggregated.with_columns(N=pl.lit(1e6))
    n_reps = 10 * BOOT_REPS
    ratio = _column(
        _eblup(sample, pop, pop_size="N", mse="bootstrap", n_reps=n_reps, rstate=5), "mse"
    ) / _column(_eblup(sample, pop, pop_size="N"), "mse")
    rel_se = np.sqrt(2 / n_reps)
    assert np.all(np.abs(ratio - 1) < 4 * rel_se)
    assert abs(ratio.mean() - 1) < rel_se


def _relabel(frame, expr):
    return frame.with_columns(expr.alias("area"))


LABELS = {
    "int": (pl.col("area"), pl.Int64, lambda a: a),
    "text-leading-zeros": (pl.format("00{}", pl.col("area")), pl.Utf8, lambda a: f"00{a}"),
    "date": (
        pl.date(2024, 1, 1) + pl.duration(days=pl.col("area")),
        pl.Date,
        lambda a: datetime.date(2024, 1, 1) + datetime.timedelta(days=int(a)),
    ),
}


@pytest.mark.parametrize("kind", LABELS)
def test_area_labels_come_back_in_the_callers_values_and_type(data, fits, kind):
    sample, census, _ = data
    expr, dtype, label = LABELS[kind]
    result = _eblup(_relabel(sample, expr), _relabel(census, expr))
    expected = {label(a): v for a, v in _by_area(fits["REML"]).items()}
    got = _by_area(result)
    assert got.keys() == expected.keys()
    assert all(type(a) is type(next(iter(expected))) for a in got)
    for a, value in got.items():
        assert value == pytest.approx(expected[a], rel=1e-12)
    frame = result.to_polars("predictions")
    assert frame.schema["area"] == dtype
    assert frame["area"].to_list() == [p.area for p in result.prediction]


@pytest.mark.parametrize(
    "pop_expr, reported",
    [
        (pl.col("area").cast(pl.Float64), lambda a: float(a)),
        (pl.format("00{}", pl.col("area")), lambda a: f"00{a}"),
        (pl.format(" {}.0 ", pl.col("area")), lambda a: f" {a}.0 "),
    ],
    ids=["float", "leading-zeros", "blanks-and-dot-zero"],
)
def test_sample_and_population_identifiers_match_as_text(data, fits, pop_expr, reported):
    sample, census, _ = data
    result = _eblup(sample, _relabel(census, pop_expr))
    expected = {reported(a): v for a, v in _by_area(fits["REML"]).items()}
    assert _by_area(result) == pytest.approx(expected, rel=1e-12)
    assert _by_area(result, "mse") == pytest.approx(
        {reported(a): v for a, v in _by_area(fits["REML"], "mse").items()}, rel=1e-12
    )


def test_many_areas_keep_each_estimate_with_its_label():
    """Three hundred areas, labelled 1 to 300 so that text order differs from the
    caller's numeric order, and the population given in shuffled order."""
    sample, census = _generate(8, m_sample=300, m_pop=300)
    aggregated = _aggregate(census).sample(fraction=1.0, shuffle=True, seed=1)
    result = _eblup(sample, aggregated, pop_size="N")
    s_u2, s_e2, beta = result.stats.sigma_u**2, result.stats.sigma_e**2, _beta(result)
    means = {
        row["area"]: np.array([1.0, row["x1"], row["x2"]])
        for row in aggregated.iter_rows(named=True)
    }
    for a, value in _by_area(result).items():
        rows = sample.filter(pl.col("area") == a)
        gamma = s_u2 / (s_u2 + s_e2 / rows.height)
        xbar = np.array([1.0, rows["x1"].mean(), rows["x2"].mean()])
        assert value == pytest.approx(
            means[a] @ beta + gamma * (rows["y"].mean() - xbar @ beta), rel=1e-10
        )
    assert [p.area for p in result.prediction] == list(range(1, 301))


def test_sample_area_missing_from_the_population_is_fitted_but_not_predicted(data, fits):
    sample, census, _ = data
    result = _eblup(sample, census.filter(pl.col("area") != 5))
    base = fits["REML"]
    assert (result.stats.sigma_u, result.stats.sigma_e) == (base.stats.sigma_u, base.stats.sigma_e)
    expected = {a: v for a, v in _by_area(base).items() if a != 5}
    assert _by_area(result) == pytest.approx(expected, rel=1e-12)
    assert result.stats.n_areas == M_POP - 1


def test_null_area_rows_are_dropped_with_drop_nulls(data, fits):
    sample, census, _ = data
    no_area = pl.lit(None, pl.Int64).alias("area")
    with_nulls = pl.concat([sample, sample.head(2).with_columns(no_area)])
    pop_nulls = pl.concat([census, census.head(3).with_columns(no_area)])
    result = _eblup(with_nulls, pop_nulls, drop_nulls=True)
    assert _by_area(result) == pytest.approx(_by_area(fits["REML"]), rel=1e-12)


def test_null_population_means_follow_drop_nulls(data, fits):
    sample, census, aggregated = data
    # A census row with a null covariate is skipped by that covariate's mean.
    census_gap = census.with_columns(
        x1=pl.when(pl.int_range(pl.len()) == 0).then(None).otherwise(pl.col("x1"))
    )
    result = _eblup(sample, census_gap)
    x1_area_1 = census.filter(pl.col("area") == 1)["x1"]
    shift = _by_area(result)[1] - _by_area(fits["REML"])[1]
    assert shift == pytest.approx(
        _beta(result)[1] * (x1_area_1[1:].mean() - x1_area_1.mean()), rel=1e-8
    )
    # An aggregated row with a null mean is left out with drop_nulls.
    agg_gap = aggregated.with_columns(
        x2=pl.when(pl.col("area") == 33).then(None).otherwise(pl.col("x2"))
    )
    dropped = _eblup(sample, agg_gap, pop_size="N", drop_nulls=True)
    assert 33 not in _by_area(dropped) and len(dropped.prediction) == M_POP - 1


def _sample_counts(sample):
    return dict(sample.group_by("area").len().iter_rows())


def _error_cases(sample, census, aggregated):
    n = _sample_counts(sample)
    wrong_sizes = aggregated.with_columns(
        N=pl.when(pl.col("area") == 1)
        .then(None)
        .when(pl.col("area") == 2)
        .then(-3.0)
        .when(pl.col("area") == 3)
        .then(float("inf"))
        .otherwise(pl.col("N").cast(pl.Float64))
    )
    # Possible sizes, but too small for the finite-population bootstrap.
    small_sizes = aggregated.with_columns(
        N=pl.when(pl.col("area") == 2)
        .then(0.0)
        .when(pl.col("area") == 4)
        .then(2.0)
        .otherwise(pl.col("N").cast(pl.Float64))
    )
    null_y = sample.with_columns(y=pl.when(pl.col("area") == 5).then(None).otherwise(pl.col("y")))
    return {
        "empty-sample": (
            sample.with_columns(y=pl.lit(None, pl.Float64)),
            census,
            dict(drop_nulls=True),
            "Empty dataset",
            "Dataset empty after dropping nulls.",
        ),
        "null-outcome": (
            null_y,
            census,
            {},
            "Input data contains NaNs",
            f"Missing values: {n[5]} null(s) in 'y' (area(s) 5). Pass drop_nulls=True to drop those rows, "
            "or fill them in.",
        ),
        "nan-covariate": (
            sample.with_columns(
                x2=pl.when(pl.col("area") == 5).then(float("nan")).otherwise(pl.col("x2"))
            ),
            census,
            dict(drop_nulls=True),
            "Input data contains NaNs",
            f"Missing values: {n[5]} NaN in 'x2' (area(s) 5). NaN is not a null: drop_nulls=True drops nulls "
            "only. Drop or fill the NaN rows (Polars' fill_nan(None) turns them into nulls).",
        ),
        "null-sample-area": (
            sample.with_columns(
                area=pl.when(pl.col("area") == 5).then(None).otherwise(pl.col("area"))
            ),
            census,
            {},
            "Missing area identifiers",
            f"The area column 'area' of the sample has {n[5]} null value(s), which belong to no area. "
            "Pass drop_nulls=True to drop those rows, or fill in their areas.",
        ),
        "null-population-area": (
            sample,
            pl.concat([census, census.head(1).with_columns(pl.lit(None, pl.Int64).alias("area"))]),
            {},
            "Missing area identifiers",
            "The area column 'area' of pop_data has 1 null value(s), which belong to no area. "
            "Pass drop_nulls=True to drop those rows, or fill in their areas.",
        ),
        "too-few-units": (
            # Two areas, one of them with two units: the variance components are
            # identified, the three fixed effects are not.
            pl.concat([sample.filter(pl.col("area") == 1).head(2), sample.filter(pl.col("area") == 2).head(1)]),
            census,
            {},
            "Too few sample units",
            "The sample has 3 units for 3 fixed effects; the fit needs more units than fixed effects. "
            "Use fewer covariates or a larger sample.",
        ),
        "not-converged": (
            sample,
            census,
            dict(max_iter=1),
            "Optimization failed",
            "The REML/ML optimizer did not converge, so the variance components are unreliable. "
            "A non-converged fit tends to drive sigma_u to zero, which silently reduces the EBLUP to a "
            "synthetic regression with no borrowing of strength — worth failing on rather than reporting. "
            "Try rescaling the outcome, dropping collinear covariates, or raising max_iter.",
        ),
        "not-aggregated": (
            sample,
            pl.concat(
                [aggregated, aggregated.head(1).with_columns(pl.lit(7, pl.Int64).alias("area"))]
            ),
            dict(pop_size="N"),
            "Population data not aggregated",
            "pop_size='N' expects one row per area with the area's covariate means, but pop_data has "
            f"{M_POP + 1} rows for {M_POP} areas. Aggregate it first, or drop pop_size to pass unit-level "
            "microdata.",
        ),
        "empty-population": (
            sample,
            census.head(0),
            {},
            "Empty population",
            "pop_data has no rows (after dropping nulls, when drop_nulls=True). Pass the population "
            "census, or one row per area with covariate means and pop_size.",
        ),
        "no-common-area": (
            sample,
            census.with_columns(pl.col("area") + 1000),
            {},
            "No common areas",
            f"None of the {M_SAMPLE} sample areas is an area of pop_data (column 'area'), so every "
            "estimate would be synthetic. Identifiers are matched as text without surrounding blanks, a "
            "trailing '.0' or leading zeros (7, 7.0 and '007' match); check that both frames identify "
            "areas the same way.",
        ),
        "nan-population": (
            sample,
            census.with_columns(
                x1=pl.when(pl.col("area") == 2).then(float("nan")).otherwise(pl.col("x1"))
            ),
            dict(drop_nulls=True),
            "Population data contains NaNs",
            "NaN or infinite values found in the population column(s) 'x1'. "
            "Clean them in pop_data: drop_nulls=True drops nulls, not NaN.",
        ),
        "missing-population-mean": (
            sample,
            aggregated.with_columns(
                x2=pl.when(pl.col("area").is_in([3, 12])).then(None).otherwise(pl.col("x2"))
            ),
            dict(pop_size="N"),
            "Missing population means",
            "The population column(s) 'x2' have no value for area(s) 3, 12. "
            "Pass drop_nulls=True to leave those rows out, or fill them in.",
        ),
        "invalid-sizes": (
            sample,
            wrong_sizes,
            dict(pop_size="N"),
            "Invalid population sizes",
            "The population size column 'N' is missing, NaN, infinite or negative for area(s) 1 (N=nan), "
            "2 (N=-3), 3 (N=inf). Sizes must be finite numbers of at least 0; correct them in pop_data.",
        ),
        "sizes-below-sample": (
            sample,
            small_sizes,
            dict(pop_size="N", mse="bootstrap"),
            "Invalid population sizes",
            "Each area's population size must be finite, positive and at least its number of sample "
            f"units, which fails for area(s) 2 (N=0, n={n[2]}), 4 (N=2, n={n[4]}). Correct the sizes "
            "(pop_size, or the census rows) in pop_data.",
        ),
        "census-smaller-than-sample": (
            sample,
            census.filter((pl.col("area") != 6) | (pl.int_range(pl.len()).over("area") < 2)),
            dict(mse="bootstrap"),
            "Invalid population sizes",
            "Each area's population size must be finite, positive and at least its number of sample "
            f"units, which fails for area(s) 6 (N=2, n={n[6]}). Correct the sizes (pop_size, or the "
            "census rows) in pop_data.",
        ),
    }


ERROR_CASES = [
    "empty-sample",
    "null-outcome",
    "nan-covariate",
    "null-sample-area",
    "null-population-area",
    "too-few-units",
    "not-converged",
    "not-aggregated",
    "empty-population",
    "no-common-area",
    "nan-population",
    "missing-population-mean",
    "invalid-sizes",
    "sizes-below-sample",
    "census-smaller-than-sample",
]


@pytest.mark.parametrize("case", ERROR_CASES)
def test_error_title_and_detail(data, case):
    sample, pop, kwargs, title, detail = _error_cases(*data)[case]
    with pytest.raises(ModelError) as err:
        _eblup(sample, pop, **kwargs)
    assert (err.value.title, err.value.detail) == (title, detail)


@pytest.mark.parametrize(
    "where, kwargs, title, detail",
    [
        ("sample", dict(y="income"), "Missing columns",
         "Column 'income' is not in the sample, whose columns are 'area', 'y', 'x1', 'x2'."),
        ("sample", dict(x=["x1", "x3"]), "Missing columns",
         "Column 'x3' (did you mean 'x2'?) is not in the sample, whose columns are 'area', 'y', 'x1', 'x2'."),
        ("population", dict(x=X_COLS), "Missing Population Columns",
         "Column 'x2' (did you mean 'x1'?) is not in pop_data, whose columns are 'area', 'x1'."),
        ("population", dict(x=X_COLS, pop_size="size"), "Missing Population Columns",
         "Column 'size' is not in pop_data, whose columns are 'area', 'N', 'x1', 'x2'."),
    ],
)
def test_missing_columns_name_the_column_and_the_frame(data, where, kwargs, title, detail):
    sample, census, aggregated = data
    pop = census.drop("x2") if "pop_size" not in kwargs and where == "population" else aggregated
    kwargs = dict(dict(y="y", x=X_COLS), **kwargs)
    with pytest.raises(ModelError) as err:
        UnitLevel(sample).eblup(area="area", pop_data=pop, **kwargs)
    assert err.value.title == title
    assert err.value.detail == f"{detail} Check the column names given to the fit."
    assert err.value.__context__ is None


def test_options_and_area_terms(data, fits):
    sample, census, _ = data
    ml = UnitLevel(sample).eblup("y", X_COLS, RE("area"), census, method=" Ml ", mse="Prasad-Rao")
    assert ml.stats.method == "ML"
    assert _by_area(ml) == pytest.approx(_by_area(fits["ML"]), rel=1e-12)
    reml = UnitLevel(sample.lazy()).eblup(
        "y", [Feature("x1"), "x2"], Feature("area"), census.lazy()
    )
    assert _by_area(reml) == pytest.approx(_by_area(fits["REML"]), rel=1e-12)
    with pytest.raises(
        ValueError,
        match=r"^mse='jackknife' is not recognised\. Expected one of \['analytical', 'bootstrap'\]",
    ):
        _eblup(sample, census, mse="jackknife")
    with pytest.raises(ValueError, match=r"^method='fh' is not recognised"):
        _eblup(sample, census, method="fh")


def test_all_arguments_by_position_and_the_model_keeps_nothing(data, fits):
    sample, census, aggregated = data
    model = UnitLevel(sample)
    result = model.eblup(
        "y", X_COLS, "area", aggregated, "N", "reml", True, "analytical", 10, False, 3, 1e-4, 100
    )
    assert _by_area(result) == pytest.approx(_by_area(fits["REML"]), rel=1e-12)
    assert model.fitted is None
    with pytest.raises(TypeError, match=r"pass its `\.data`"):
        UnitLevel({"y": [1.0]})


def test_mse_computation_is_logged(data, caplog):
    sample, census, _ = data
    with caplog.at_level(logging.INFO, logger="orvo_sae.models.unit"):
        _eblup(sample, census)
    assert "Computing Analytical MSE (Prasad-Rao)..." in caplog.messages
