"""UnitLevel.ebp end to end: the Monte Carlo EBP against closed forms of the fitted
model, known indicator values, Box-Cox estimation, reproducibility and the bootstrap MSE."""

import logging
import re

import jax.numpy as jnp
import numpy as np
import polars as pl
import pytest
from oracles import DenseNestedError, gini, qsr
from scipy.stats import norm

import orvo_sae.models.unit as unit
from orvo_sae.models import _ebp as ebp_road
from orvo_sae import Indicator, UnitLevel
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda

LOGGER = "orvo_sae.models.unit"


# ---------------------------------------------------------------------------
# Data and an independent REML fit
# ---------------------------------------------------------------------------


def _census(seed, sizes, n_sample, unsampled=(), beta=(2.0, 0.5, -0.4), sigma_u=0.3, sigma_e=0.6):
    """A census with a log-normal outcome and a sample of `n_sample[i]` random units per area.

    Areas are numbered 1..m; areas in `unsampled` get no sample.
    """
    rng = np.random.default_rng(seed)
    sizes = np.asarray(sizes)
    area = np.repeat(np.arange(1, len(sizes) + 1), sizes)
    x1 = rng.normal(size=area.size)
    x2 = rng.uniform(size=area.size)
    u = rng.normal(0.0, sigma_u, len(sizes))
    log_y = beta[0] + beta[1] * x1 + beta[2] * x2 + u[area - 1] + rng.normal(0.0, sigma_e, area.size)
    pop = pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": np.exp(log_y)})
    rows = [
        rng.choice(np.flatnonzero(area == a), size=k, replace=False)
        for a, k in zip(range(1, len(sizes) + 1), n_sample)
        if a not in unsampled
    ]
    return pop[np.concatenate(rows)], pop.drop("y")


def _dense_reml(X, y, area):
    """β (GLS), σ_e, σ_u and -2 times the REML log-likelihood with its constant, at the
    dense REML optimum."""
    dense = DenseNestedError(X, y, area)
    sigma_e, sigma_u, beta = dense.optimum("REML")
    return beta, sigma_e, sigma_u, dense.neg2ll(sigma_e, sigma_u, "REML", constants=True)


def _arrays(smp, pop, y_of=lambda y: y):
    """Sample design, transformed outcome and areas, and per-population-area design blocks."""
    X = np.column_stack([np.ones(smp.height), smp["x1"], smp["x2"]])
    pop_areas = np.unique(pop["area"].to_numpy())
    blocks = [pop.filter(pl.col("area") == a)[["x1", "x2"]].to_numpy() for a in pop_areas]
    pop_X = [np.column_stack([np.ones(len(b)), b]) for b in blocks]
    return X, y_of(smp["y"].to_numpy()), smp["area"].to_numpy(), pop_areas, pop_X


def _shrinkage(X, y_t, area, pop_areas, beta, sigma_e, sigma_u):
    """gamma_i and the predicted area effect per population area (0 without sample)."""
    gamma, u_hat = np.zeros(len(pop_areas)), np.zeros(len(pop_areas))
    for i, a in enumerate(pop_areas):
        sel = area == a
        if sel.any():
            gamma[i] = sigma_u**2 / (sigma_u**2 + sigma_e**2 / sel.sum())
            u_hat[i] = gamma[i] * np.mean(y_t[sel] - X[sel] @ beta)
    return gamma, u_hat


def _predictions(result, indicator):
    frame = result.to_polars("predictions").filter(pl.col("indicator") == indicator).sort("area")
    return frame["area"].to_numpy(), frame["pred"].to_numpy(), frame["mse"].to_numpy()


# Thirty areas of skewed sizes (a few thousand units), four of them without sample.
SIZES = np.round(np.geomspace(30, 240, 30)).astype(int)
N_SAMPLE = np.maximum(3, SIZES // 8)
UNSAMPLED = (3, 11, 20, 27)


@pytest.fixture(scope="module")
def census():
    return _census(1, SIZES, N_SAMPLE, UNSAMPLED)


def _ebp(smp, pop, **kw):
    kw.setdefault("n_reps", 0)
    kw.setdefault("rstate", 5)
    return UnitLevel(smp).ebp("y", x=["x1", "x2"], area="area", pop_data=pop, **kw)


# ---------------------------------------------------------------------------
# Point estimates against the fitted model's closed forms
# ---------------------------------------------------------------------------


def test_untransformed_mean_converges_to_the_bhf_eblup(census):
    smp, pop = census
    X, y_t, area, pop_areas, pop_X = _arrays(smp, pop)
    beta, sigma_e, sigma_u, _ = _dense_reml(X, y_t, area)
    gamma, u_hat = _shrinkage(X, y_t, area, pop_areas, beta, sigma_e, sigma_u)
    eblup = np.array([Xa.mean(axis=0) @ beta for Xa in pop_X]) + u_hat
    N = np.array([len(Xa) for Xa in pop_X])
    # Per draw, the simulated area mean is the EBLUP plus N(0, sigma_u^2 (1 - gamma) + sigma_e^2 / N).
    draw_sd = np.sqrt(sigma_u**2 * (1 - gamma) + sigma_e**2 / N)

    rms = []
    for n_mc in (50, 800):
        areas, pred, _ = _predictions(_ebp(smp, pop, transformation="none", indicators="mean",
                                           threshold=1.0, n_mc=n_mc), "Mean")
        np.testing.assert_array_equal(areas, pop_areas)
        z = (pred - eblup) / (draw_sd / np.sqrt(n_mc))
        assert np.max(np.abs(z)) < 4.5
        rms.append(np.sqrt(np.mean((pred - eblup) ** 2)))
    # Sixteen times the draws: a quarter of the error, give or take.
    assert rms[1] < 0.5 * rms[0]


def test_log_headcount_and_mean_match_the_normal_model(census):
    smp, pop = census
    X, y_t, area, pop_areas, pop_X = _arrays(smp, pop, np.log)
    beta, sigma_e, sigma_u, _ = _dense_reml(X, y_t, area)
    gamma, u_hat = _shrinkage(X, y_t, area, pop_areas, beta, sigma_e, sigma_u)
    line, n_mc = 6.0, 800
    result = _ebp(smp, pop, transformation="log", indicators=["fgt0", "mean"], threshold=line, n_mc=n_mc)
    _, headcount, _ = _predictions(result, "Poverty Headcount")
    _, mean, _ = _predictions(result, "Mean")

    rng = np.random.default_rng(0)
    for i, Xa in enumerate(pop_X):
        mu = Xa @ beta + u_hat[i]
        var_u = sigma_u**2 * (1 - gamma[i])
        sd = np.sqrt(var_u + sigma_e**2)
        # Each unit is poor with probability Phi((log z - mu) / sd); its mean is exp(mu + sd^2 / 2).
        p_poor = norm.cdf((np.log(line) - mu) / sd).mean()
        expected_mean = np.exp(mu + sd**2 / 2).mean()
        # Draw-to-draw spread of both indicators, by simulating the same model in NumPy.
        draws = np.exp(mu + rng.normal(0, np.sqrt(var_u), (400, 1)) + rng.normal(0, sigma_e, (400, len(mu))))
        se_h = (draws < line).mean(axis=1).std() / np.sqrt(n_mc)
        se_m = draws.mean(axis=1).std() / np.sqrt(n_mc)
        assert abs(headcount[i] - p_poor) < 4.5 * se_h + 1e-4
        assert abs(mean[i] - expected_mean) < 4.5 * se_m


def test_fit_statistics_and_coefficients_match_a_dense_reml_fit(census):
    smp, pop = census
    X, y_t, area, *_ = _arrays(smp, pop, np.log)
    beta, sigma_e, sigma_u, neg2ll = _dense_reml(X, y_t, area)
    result = _ebp(smp, pop, transformation="log", indicators=["fgt0", "mean"], threshold=6.0, n_mc=800)
    st = result.stats
    assert (st.method, st.n_obs, st.n_areas) == ("REML", smp.height, 30)
    assert st.sigma_e == pytest.approx(sigma_e, rel=1e-3)
    assert st.sigma_u == pytest.approx(sigma_u, rel=1e-3)
    assert st.log_likelihood == pytest.approx(-0.5 * neg2ll, abs=1e-3)
    assert st.aic == pytest.approx(neg2ll + 2 * 5, abs=2e-3)
    assert st.icc == pytest.approx(sigma_u**2 / (sigma_u**2 + sigma_e**2), rel=2e-3)
    assert [fe.term for fe in result.fixed_effects] == ["Intercept", "x1", "x2"]
    np.testing.assert_allclose([fe.est for fe in result.fixed_effects], beta, atol=1e-4)
    assert result.random_effects.est == pytest.approx(sigma_u, rel=1e-3)
    assert result.model_type == "EBP (log)"


# ---------------------------------------------------------------------------
# Each indicator on a near-deterministic census
# ---------------------------------------------------------------------------

LINE = 110.0


def richest(y, mask, N_i, threshold):
    return jnp.max(jnp.where(mask > 0, y, -jnp.inf), axis=1)


@pytest.fixture(scope="module")
def near_deterministic():
    """y = 10 + 5x + u + e with sigma_u = sigma_e = 0.02, covariates spread over [1, 40]:
    every simulated census is its fitted line to within a few hundredths."""
    rng = np.random.default_rng(5)
    m, N, n = 6, 60, 20  # 60 units: the fifths hold whole units
    area = np.repeat(np.arange(m), N)
    x = rng.uniform(1.0, 40.0, m * N) + 0.5 * area
    # No unit within a few noise widths of the poverty line (x = 20).
    x = np.where(np.abs(x - 20.0) < 0.5, x + 1.0, x)
    y = 10.0 + 5.0 * x + rng.normal(0, 0.02, m)[area] + rng.normal(0, 0.02, m * N)
    pop = pl.DataFrame({"area": area, "x": x, "y": y})
    smp = pop.group_by("area", maintain_order=True).head(n)
    result = UnitLevel(smp).ebp(
        "y", x="x", area="area", pop_data=pop.drop("y"), transformation="none",
        indicators=["mean", "median", "fgt0", "fgt1", "fgt2", "gini", "qsr", richest],
        threshold=LINE, n_mc=50, n_reps=0, rstate=2,
    )
    beta = np.linalg.lstsq(np.column_stack([np.ones(smp.height), smp["x"]]), smp["y"].to_numpy(), rcond=None)[0]
    fitted = [beta[0] + beta[1] * x[area == a] for a in range(m)]
    return result, fitted


KNOWN = [
    ("Mean", np.mean, 0.01),
    ("Median", np.median, 0.03),
    ("Poverty Headcount", lambda v: np.mean(v < LINE), 1e-6),  # float32 per draw
    ("Poverty Gap", lambda v: np.mean(np.clip(1 - v / LINE, 0, None)), 1e-4),
    ("Poverty Severity", lambda v: np.mean(np.clip(1 - v / LINE, 0, None) ** 2), 1e-4),
    ("Gini Coefficient", gini, 5e-5),
    ("Quintile Share Ratio", qsr, 1.5e-3),
    ("richest", np.max, 0.05),
]


@pytest.mark.parametrize("name, formula, tol", KNOWN, ids=[k[0] for k in KNOWN])
def test_indicator_matches_its_value_on_the_fitted_census(near_deterministic, name, formula, tol):
    result, fitted = near_deterministic
    _, pred, mse = _predictions(result, name)
    np.testing.assert_allclose(pred, [formula(v) for v in fitted], atol=tol, rtol=0)
    # No replicates: no MSE computed.
    assert np.all(np.isnan(mse))


# ---------------------------------------------------------------------------
# Box-Cox parameter
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def boxcox_case():
    """Twenty areas whose outcome is Box-Cox normal with lambda = 0.5."""
    rng = np.random.default_rng(3)
    m, N, n = 20, 40, 20
    area = np.repeat(np.arange(m), N)
    x1, x2 = rng.normal(size=m * N), rng.uniform(size=m * N)
    y_star = 3.0 + 0.5 * x1 - 0.4 * x2 + rng.normal(0, 0.3, m)[area] + rng.normal(0, 0.5, m * N)
    y = (0.5 * y_star + 1.0) ** 2
    pop = pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})
    return pop.group_by("area", maintain_order=True).head(n), pop.drop("y")


def _lambda_estimate(smp, **kw):
    """The estimator on the fit's inputs: shifted outcome, covariates centred and divided
    by their spread, and the sample's own areas."""
    Xr = smp[["x1", "x2"]].to_numpy()
    X_est = np.column_stack([np.ones(smp.height), (Xr - Xr.mean(0)) / Xr.std(0)])
    ids = np.unique(smp["area"].cast(pl.Utf8))
    area_idx = np.searchsorted(ids, smp["area"].cast(pl.Utf8))
    return estimate_boxcox_lambda(X_est, smp["y"].to_numpy(), area_idx, len(ids), **kw)


def test_boxcox_parameter_is_the_kernel_estimate_and_recovers_the_truth(boxcox_case, monkeypatch):
    smp, pop = boxcox_case
    calls = []

    def spy(*args, **kw):
        calls.append(estimate_boxcox_lambda(*args, **kw))
        return calls[-1]

    monkeypatch.setattr(ebp_road, "estimate_boxcox_lambda", spy)
    estimated = _ebp(smp, pop, transformation="Box-Cox", indicators="mean", threshold=1.0, n_mc=20)
    assert len(calls) == 1
    lam = calls[0]
    assert lam == pytest.approx(0.5, abs=0.15)

    assert _lambda_estimate(smp) == pytest.approx(lam, abs=1e-12)

    # The coefficients are those of the REML fit of the outcome transformed with it.
    X, y_t, area, *_ = _arrays(smp, pop, lambda v: (v**lam - 1) / lam)
    beta, _, sigma_u, _ = _dense_reml(X, y_t, area)
    np.testing.assert_allclose([fe.est for fe in estimated.fixed_effects], beta, atol=1e-4)
    assert estimated.stats.sigma_u == pytest.approx(sigma_u, rel=1e-3)

    def refuse(*args, **kw):
        raise AssertionError("the Box-Cox parameter was given; nothing to estimate")

    monkeypatch.setattr(ebp_road, "estimate_boxcox_lambda", refuse)
    given = _ebp(smp, pop, transformation="boxcox", boxcox_param=lam, boxcox_bounds=(5.0, 6.0),
                 indicators="mean", threshold=1.0, n_mc=20)
    assert [fe.est for fe in given.fixed_effects] == [fe.est for fe in estimated.fixed_effects]
    assert [p.pred for p in given.prediction] == [p.pred for p in estimated.prediction]


@pytest.mark.parametrize("case, recorded", [("census", -0.014957665315753509), ("boxcox_case", 0.54634087392535)])
def test_default_bounds_on_ordinary_data_search_as_they_always_did(request, case, recorded):
    # Recorded before the search interval was cut to the parameters whose transform the
    # simulation can hold: the default interval lies well inside them.
    smp, pop = request.getfixturevalue(case)
    assert _ebp(smp, pop, indicators="mean", threshold=1.0, n_mc=5).stats.boxcox_param == pytest.approx(
        recorded, abs=1e-12
    )


# ---------------------------------------------------------------------------
# Reproducibility and bucketing; the printed result
# ---------------------------------------------------------------------------

SHOWN = ["mean", "median", Indicator.POVERTY_HEADCOUNT, "gap", "gini", "qsr"]


def _shown(census, **kw):
    smp, pop = census
    return _ebp(smp, pop, transformation="log", indicators=SHOWN, threshold=lambda y: 0.6 * np.median(y),
                n_mc=30, n_reps=10, rstate=11, **kw)


@pytest.fixture(scope="module")
def shown(census):
    return _shown(census)


def _table(result):
    return np.array([[p.pred, p.mse] for p in result.prediction])


def test_one_seed_gives_one_answer_whatever_the_bucketing(census, shown, monkeypatch):
    again = _shown(census)
    np.testing.assert_array_equal(_table(again), _table(shown))

    monkeypatch.setattr(unit, "_POP_BUCKETS", 1)
    one_bucket = _shown(census)
    # Only float32 rounding of differently padded rows may differ.
    np.testing.assert_allclose(_table(one_bucket), _table(shown), rtol=1e-5, atol=1e-9)


def test_printed_result_reads_well(shown, capsys):
    print(shown)
    out = capsys.readouterr().out
    assert "EBP (log)" in out and "Unit Level" in out
    for term in ("Intercept", "x1", "x2"):
        assert term in out

    frame = shown.to_polars("predictions")
    print(frame)
    assert frame.columns == ["area", "pred", "mse", "cv", "lci", "uci", "indicator"]
    assert frame.schema["area"] == pl.Int64
    assert frame.height == 30 * len(SHOWN)
    # Areas in numeric order, each with its indicators in name order.
    assert frame["area"].to_list() == [a for a in range(1, 31) for _ in SHOWN]
    names = sorted(["Mean", "Median", "Poverty Headcount", "Poverty Gap", "Gini Coefficient",
                    "Quintile Share Ratio"])
    assert frame["indicator"].to_list() == names * 30
    assert frame["pred"].is_finite().all() and (frame["mse"] > 0).all()
    # Areas without sample are predicted too, less precisely than sampled ones.
    mean = frame.filter(pl.col("indicator") == "Mean")
    rel_mse = (mean["mse"] / mean["pred"] ** 2).to_numpy()
    unsampled = np.isin(np.arange(1, 31), UNSAMPLED)
    assert np.median(rel_mse[unsampled]) > np.median(rel_mse[~unsampled])
    # Intervals are symmetric on the estimate's own scale.
    np.testing.assert_allclose(frame["uci"] - frame["pred"], 1.96 * np.sqrt(frame["mse"]), rtol=1e-12)



# ---------------------------------------------------------------------------
# Bootstrap MSE
# ---------------------------------------------------------------------------


def test_bootstrap_mse_matches_the_empirical_mse_over_repeated_censuses():
    """Twenty areas of 30 units with their first 6 sampled, log-normal outcome. The empirical
    MSE of the EBP over 100 censuses drawn from the model, against the bootstrap MSE averaged
    over the fits to 8 of them."""
    m, N, n, line = 20, 30, 6, np.exp(1.0)
    rng = np.random.default_rng(42)
    area = np.repeat(np.arange(m), N)
    x = rng.normal(size=m * N)
    sq_errors = {"Mean": [], "Poverty Headcount": []}
    boot = {"Mean": [], "Poverty Headcount": []}
    for r in range(100):
        y = np.exp(1.0 + 0.5 * x + rng.normal(0, 0.3, m)[area] + rng.normal(0, 0.5, m * N))
        pop = pl.DataFrame({"area": area, "x": x, "y": y})
        result = UnitLevel(pop.group_by("area", maintain_order=True).head(n)).ebp(
            "y", x="x", area="area", pop_data=pop.drop("y"), transformation="log",
            indicators=["mean", "fgt0"], threshold=line, n_mc=100, n_reps=100 if r < 8 else 0, rstate=r,
        )
        truth = {"Mean": y.reshape(m, N).mean(axis=1), "Poverty Headcount": (y < line).reshape(m, N).mean(axis=1)}
        for name in sq_errors:
            _, pred, mse = _predictions(result, name)
            sq_errors[name].append(np.mean((pred - truth[name]) ** 2))
            if r < 8:
                boot[name].append(np.mean(mse))
    for name in sq_errors:
        empirical, bootstrap = np.array(sq_errors[name]), np.array(boot[name])
        se = np.hypot(empirical.std() / np.sqrt(len(empirical)), bootstrap.std() / np.sqrt(len(bootstrap)))
        assert abs(bootstrap.mean() - empirical.mean()) < 3 * se
        assert bootstrap.mean() == pytest.approx(empirical.mean(), rel=0.2)


# ---------------------------------------------------------------------------
# Box-Cox with a negative parameter: outcomes beyond the domain
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def beyond_domain():
    """Four areas of 30 units, ten sampled, whose outcome is Box-Cox normal with
    lambda = -1 (y* = 1 - 1/y, y = 1 / (1 - y*)) around y* = 0.6 with sd 0.3: some
    simulated y* pass 1, beyond the domain, an outcome above every finite value, and
    none falls below -9, where y would be under 0.1."""
    rng = np.random.default_rng(4)
    m, N, n = 4, 30, 10
    area = np.repeat(np.arange(1, m + 1), N)
    x = rng.normal(size=m * N)
    y_star = 0.6 + 0.1 * x + rng.normal(0, 0.1, m)[area - 1] + rng.normal(0, 0.3, m * N)
    pop = pl.DataFrame({"area": area, "x": x, "y": 1.0 / (1.0 - y_star)})
    smp = pop.filter(y_star < 0.95).group_by("area", maintain_order=True).head(n)
    return smp, pop.drop("y")


def test_negative_lambda_counts_outcomes_beyond_the_domain_as_richer_than_any_line(beyond_domain, caplog):
    smp, pop = beyond_domain
    n_mc = 400
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = UnitLevel(smp).ebp(
            "y", x="x", area="area", pop_data=pop, boxcox_param=-1.0, indicators=["fgt0", "fgt1", "fgt2", "mean"],
            threshold=0.1, n_mc=n_mc, n_reps=3, rstate=1,
        )
    # No outcome is below the line: counted as 0.0 they were the poor.
    for name in ("Poverty Headcount", "Poverty Gap", "Poverty Severity"):
        _, pred, mse = _predictions(result, name)
        np.testing.assert_array_equal(pred, 0.0)
        np.testing.assert_array_equal(mse, 0.0)
    _, mean, mean_mse = _predictions(result, "Mean")
    assert np.all(np.isinf(mean)) and not np.any(np.isfinite(mean_mse))

    # One warning (its text: test_unit_ebp_errors.py), naming the count and the areas;
    # the infinite means raise no other.
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(messages) == 1
    count, rest = messages[0].split(" ", 1)
    assert rest.startswith("simulated outcome(s) in 4 area(s) (1, 2, 3, 4) lay beyond the domain")
    count = int(count)
    # The count the fitted model expects: P(y* >= 1) summed over census units and
    # draws (over seeds the count spreads by about 3 % around it).
    beta, fit = np.array([fe.est for fe in result.fixed_effects]), result.stats
    X, y_t = np.column_stack([np.ones(smp.height), smp["x"]]), 1.0 - 1.0 / smp["y"].to_numpy()
    gamma, u_hat = _shrinkage(X, y_t, smp["area"].to_numpy(), np.arange(1, 5), beta, fit.sigma_e, fit.sigma_u)
    a = pop["area"].to_numpy() - 1
    sd = np.sqrt(fit.sigma_u**2 * (1 - gamma) + fit.sigma_e**2)[a]
    expected = n_mc * norm.sf((1.0 - beta[0] - beta[1] * pop["x"].to_numpy() - u_hat[a]) / sd).sum()
    assert count == pytest.approx(expected, rel=0.15)


@pytest.fixture(scope="module")
def small_case():
    """Eight population areas of unequal sizes with five sampled units each, an outcome
    far from zero (y = 30 + 3 x1 - 2 x2 + u + e), and one sampled area (99) that the
    population lacks."""
    rng = np.random.default_rng(7)
    sizes = [20, 25, 30, 35, 40, 45, 50, 60]
    area = np.repeat(np.arange(1, 9), sizes)
    x1, x2 = rng.normal(size=area.size), rng.uniform(size=area.size)
    y = 30.0 + 3.0 * x1 - 2.0 * x2 + rng.normal(0, 1.0, 8)[area - 1] + rng.normal(0, 2.0, area.size)
    pop = pl.DataFrame({"area": area, "x1": x1, "x2": x2, "y": y})
    extra = pl.DataFrame({"area": [99] * 5, "x1": np.linspace(-1, 1, 5), "x2": np.linspace(0, 1, 5),
                          "y": np.linspace(26.0, 34.0, 5)})
    smp = pl.concat([pop.group_by("area", maintain_order=True).head(5), extra])
    return smp, pop.drop("y")


@pytest.fixture
def one_bucket(monkeypatch):
    # Bucketing cannot change these results (see above); one bucket compiles faster.
    monkeypatch.setattr(unit, "_POP_BUCKETS", 1)


SMALL = dict(indicators=["mean", "fgt0", "gini"], threshold=28.0, n_mc=40, n_reps=30, rstate=3)


def test_boxcox_with_unit_parameter_and_shift_one_equals_no_transformation(small_case, one_bucket):
    smp, pop = small_case
    untransformed = _ebp(smp, pop, transformation="none", **SMALL)
    boxcox = _ebp(smp, pop, transformation="boxcox", boxcox_param=1.0, transform_shift=1.0, **SMALL)
    # (y + 1 - 1) / 1 is y; float32 rounds y + 1 - 1 in the last place only.
    np.testing.assert_allclose(_table(boxcox), _table(untransformed), rtol=1e-4, atol=1e-10)


def test_mse_scales_with_the_square_of_the_outcome_units(small_case, one_bucket):
    smp, pop = small_case
    c = 1000.0
    untransformed = _ebp(smp, pop, transformation="none", **SMALL)
    scaled = _ebp(smp.with_columns(pl.col("y") * c), pop, transformation="none",
                  **{**SMALL, "threshold": SMALL["threshold"] * c})
    for name, power in [("Mean", 1), ("Poverty Headcount", 0), ("Gini Coefficient", 0)]:
        _, pred, mse = _predictions(untransformed, name)
        _, pred_c, mse_c = _predictions(scaled, name)
        np.testing.assert_allclose(pred_c, c**power * pred, rtol=1e-4)
        np.testing.assert_allclose(mse_c, c ** (2 * power) * mse, rtol=1e-3)


def test_fixed_boxcox_fit_of_an_outcome_in_other_units_is_the_same_fit(small_case, one_bucket, caplog):
    # A fixed lambda makes the transform of c·y affine in that of y: the same model in
    # other units. With lambda = 2 and outcomes near 3e11 the area effect's spread is
    # near 1e22, whose square float32 cannot hold.
    smp, pop = small_case
    smp = smp.filter(pl.col("area") != 99)
    c = 1e10
    kw = dict(SMALL, indicators=["mean", "fgt0"], transformation="boxcox", boxcox_param=2.0, n_reps=10)
    plain = _ebp(smp, pop, **kw)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        scaled = _ebp(smp.with_columns(pl.col("y") * c), pop, **{**kw, "threshold": kw["threshold"] * c})
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == []
    for name, power in [("Mean", 1), ("Poverty Headcount", 0)]:
        _, pred, mse = _predictions(plain, name)
        _, pred_c, mse_c = _predictions(scaled, name)
        # float32 rounds the two simulations alike to a few parts in 1e8.
        np.testing.assert_allclose(pred_c, c**power * pred, rtol=1e-6, atol=1e-6 if power == 0 else 0)
        np.testing.assert_allclose(mse_c, c ** (2 * power) * mse, rtol=1e-4)


def test_bootstrap_logs_its_start_and_the_sample_areas_it_leaves_out(small_case, one_bucket, caplog):
    smp, pop = small_case
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = _ebp(smp, pop, transformation="none", **SMALL)
    messages = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert messages == [
        (logging.INFO, "Running bootstrap with 30 reps..."),
        (logging.WARNING, "Bootstrap: 1 sample areas were not found in the population data. "
                          "They will be excluded from the MSE refitting step."),
    ]
    # The area the population lacks has no prediction.
    assert {p.area for p in result.prediction} == set(range(1, 9))


def test_an_indicator_requested_twice_gives_two_identical_rows_per_area(small_case, one_bucket):
    smp, pop = small_case
    result = _ebp(smp, pop, transformation="none", **{**SMALL, "indicators": ["fgt0", "mean", "headcount"]})
    rows = result.to_polars("predictions")
    assert rows.height == 8 * 3
    per_area = rows.group_by("area").agg(pl.col("indicator"), pl.col("pred"), pl.col("mse"))
    for indicators, pred, mse in per_area.select("indicator", "pred", "mse").iter_rows():
        assert sorted(indicators) == ["Mean", "Poverty Headcount", "Poverty Headcount"]
        heads = [(p, m) for i, p, m in zip(indicators, pred, mse) if i == "Poverty Headcount"]
        assert heads[0] == heads[1]


def test_without_replicates_no_mse_is_reported_and_nothing_is_logged(small_case, one_bucket, caplog):
    smp, pop = small_case
    with caplog.at_level(logging.INFO, logger=LOGGER):
        result = _ebp(smp, pop, transformation="none", **{**SMALL, "n_reps": 0})
    assert [r for r in caplog.records if r.name == LOGGER] == []
    # Not computed reads as NaN, never as the zero of a perfectly precise estimate.
    fields = [(p.mse, p.cv, p.lci, p.uci) for p in result.prediction]
    assert fields and all(isinstance(v, float) and np.isnan(v) for row in fields for v in row)
    assert "No MSE computed (n_reps=0)." in str(result)


# ---------------------------------------------------------------------------
# The outcome scale in the result
# ---------------------------------------------------------------------------

BOUNDS = (-1.0, 3.0)


@pytest.mark.parametrize(
    "given, kind, lmbda, shift",
    [
        (dict(transformation="Box-Cox", boxcox_param=0.75, transform_shift=2), "boxcox", 0.75, 2.0),
        (dict(transformation="boxcox", boxcox_bounds=BOUNDS), "boxcox", "estimated", 0.0),
        # A parameter that no transformation but Box-Cox reads is not reported.
        (dict(transformation="log", boxcox_param=0.75, transform_shift=1.5), "log", None, 1.5),
        (dict(transformation="none"), "none", None, 0.0),
        # What the statistics of a fit without a transformation hold.
        (dict(transformation=None, boxcox_param=None, transform_shift=None), "none", None, 0.0),
    ],
    ids=["boxcox-given", "boxcox-estimated", "log", "none", "none-as-None"],
)
def test_result_names_the_transformation_and_passing_it_back_reproduces_the_fit(
    small_case, one_bucket, given, kind, lmbda, shift
):
    smp, pop = small_case
    kw = {**SMALL, "n_reps": 0}
    result = _ebp(smp, pop, **given, **kw)
    stats = result.stats
    scale = {"transformation": stats.transformation, "boxcox_param": stats.boxcox_param,
             "transform_shift": stats.transform_shift}
    if lmbda == "estimated":
        estimate = _lambda_estimate(smp, interval=BOUNDS)
        assert BOUNDS[0] < estimate < BOUNDS[1]
        assert stats.boxcox_param == pytest.approx(estimate, abs=1e-9)
        lmbda = stats.boxcox_param
    assert scale == {"transformation": kind, "boxcox_param": lmbda, "transform_shift": shift}
    assert all(type(v) is float for v in (stats.boxcox_param, stats.transform_shift) if v is not None)

    assert {k: result.to_dict()["stats"][k] for k in scale} == scale
    assert result.to_polars("stats").select(list(scale)).row(0, named=True) == scale
    shown = kind if lmbda is None else f"{kind}, λ = {lmbda:#.4g}"
    row = f"Transformation +{re.escape(shown)}  Shift +{re.escape(str(shift))} "
    assert re.search(row, str(result.set_print_width(100)))
    printed = f", transformation={kind}" + ("" if lmbda is None else f", boxcox_param={lmbda:#.4g}")
    assert str(stats).endswith(f"{printed}, transform_shift={shift})")

    again = _ebp(smp, pop, **scale, **kw)
    assert again.stats == stats
    assert [p.pred for p in again.prediction] == [p.pred for p in result.prediction]
