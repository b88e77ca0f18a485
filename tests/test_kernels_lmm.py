"""Nested-error likelihood, fitter and change-of-units equivariance against dense computations."""

from types import SimpleNamespace

import numpy as np
import pytest
from oracles import DenseNestedError

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

from orvo_sae.kernels.optimization.lmm import (  # noqa: E402
    evaluate_lmm_stats,
    fit_lmm_ml,
    fit_lmm_reml,
)

N_AREAS = 12
FITTERS = {"REML": fit_lmm_reml, "ML": fit_lmm_ml}


@pytest.fixture(scope="module")
def data():
    """Twelve areas of 1 to 9 units (one singleton); intercept plus two covariates."""
    rng = np.random.default_rng(5)
    n_i = np.array([1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 3, 2])
    area = np.repeat(np.arange(N_AREAS), n_i)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(0, 3, size=n)])
    u = rng.normal(0.0, 0.7, N_AREAS)
    y = X @ [2.0, 0.5, -1.0] + u[area] + rng.normal(0.0, 1.0, n)
    return X, y, area


def _dense(params, X, y, area, method):
    """-2ℓ (no 2π constants), GLS β and (XᵀV⁻¹X)⁻¹ of the dense likelihood."""
    sigma_e, sigma_u = np.exp(np.asarray(params, float))
    dense = DenseNestedError(X, y, area)
    beta, XtVX = dense.gls(sigma_e, sigma_u)
    return dense.neg2ll(sigma_e, sigma_u, method), beta, np.linalg.inv(XtVX)


def _dense_optimum(X, y, area, method):
    """(log σ_e, log σ_u) as `x`, -2ℓ as `fun` and β at the maximum of the dense likelihood."""
    dense = DenseNestedError(X, y, area)
    sigma_e, sigma_u, beta = dense.optimum(method)
    return SimpleNamespace(x=np.log([sigma_e, sigma_u]), fun=dense.neg2ll(sigma_e, sigma_u, method), beta=beta)


def _evaluate(params, X, y, area, method, n_areas=N_AREAS):
    out = evaluate_lmm_stats(
        jnp.asarray(params), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), n_areas, method=method
    )
    return tuple(np.asarray(v) for v in out)


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("params", [(0.0, -0.3), (-1.2, 0.8), (0.5, -4.0)])
def test_likelihood_from_sufficient_statistics_equals_dense(data, method, params):
    X, y, area = data
    neg_2_ll, beta_hat, beta_cov = _evaluate(params, X, y, area, method)
    value, beta, cov = _dense(params, X, y, area, method)
    np.testing.assert_allclose(neg_2_ll, value, rtol=1e-11)
    np.testing.assert_allclose(beta_hat, beta, rtol=1e-9)
    np.testing.assert_allclose(beta_cov, cov, rtol=1e-9)


def test_empty_area_changes_nothing(data):
    X, y, area = data
    with_empty = _evaluate((0.1, -0.2), X, y, area, "REML", n_areas=N_AREAS + 1)
    without = _evaluate((0.1, -0.2), X, y, area, "REML")
    for a, b in zip(with_empty, without):
        np.testing.assert_allclose(a, b, rtol=1e-13)


def test_unknown_method_raises(data):
    X, y, area = data
    with pytest.raises(ValueError):
        _evaluate((0.0, 0.0), X, y, area, "reml")


@pytest.fixture(scope="module")
def fits(data):
    X, y, area = data
    args = (jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), N_AREAS)
    return {m: f(*args) for m, f in FITTERS.items()}


@pytest.fixture(scope="module")
def dense_optima(data):
    """(log σ_e, log σ_u) and -2ℓ at the maximum of the dense likelihood, per method."""
    X, y, area = data
    return {method: _dense_optimum(X, y, area, method) for method in FITTERS}


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fit_equals_direct_maximisation_of_dense_likelihood(data, fits, dense_optima, method):
    X, y, area = data
    res = fits[method]
    p = X.shape[1]
    best = dense_optima[method]
    params = np.asarray(res.params)

    assert bool(res.success)
    assert params.shape == (p + 2,)
    np.testing.assert_allclose(params[p:], best.x, atol=1e-4)
    np.testing.assert_allclose(np.exp(params[p:]), np.exp(best.x), rtol=1e-4)
    np.testing.assert_allclose(params[:p], _dense(best.x, X, y, area, method)[1], rtol=1e-4)
    np.testing.assert_allclose(float(res.fun), best.fun, atol=1e-5)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_any_tol_ends_at_the_dense_maximum(data, dense_optima, method):
    # BFGS stops early at a loose gradient bound, and at the limit of rounding at a
    # tight one; the Newton steps after it reach the maximum from either.
    X, y, area = data
    args = (jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), N_AREAS)
    for tol in (1e-2, 1e-10):
        res = FITTERS[method](*args, tol=tol)
        assert bool(res.success)
        np.testing.assert_allclose(res.params[-2:], dense_optima[method].x, atol=1e-8)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_variance_block_is_inverse_observed_information(data, fits, method):
    X, y, area = data
    res = fits[method]
    p = X.shape[1]
    H = np.asarray(res.hessian_inv)
    theta = np.asarray(res.params[p:])
    h = 1e-4
    f = lambda t: _dense(t, X, y, area, method)[0]  # noqa: E731
    hess = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h, np.eye(2)[j] * h
            hess[i, j] = (
                f(theta + ei + ej) - f(theta + ei - ej) - f(theta - ei + ej) + f(theta - ei - ej)
            ) / (4 * h * h)
    np.testing.assert_array_equal(H[:p, :], 0.0)
    np.testing.assert_array_equal(H[:, :p], 0.0)
    np.testing.assert_allclose(H[p:, p:], 2.0 * np.linalg.inv(hess), rtol=1e-4)
    assert res.success.shape == () and res.message.shape == ()


def test_fit_without_hessian_reports_fixed_variance_block(data, fits):
    X, y, area = data
    res = fit_lmm_reml(
        jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), N_AREAS,
        compute_hessian=False,
    )
    p = X.shape[1]
    np.testing.assert_array_equal(np.asarray(res.hessian_inv)[p:, p:], 1e-6 * np.eye(2))
    np.testing.assert_allclose(res.params, fits["REML"].params, rtol=1e-12)


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("c", [1e-3, 1.0, 1e4])
def test_change_of_units_of_outcome_is_equivariant(data, method, c):
    # Incomes in their own units have σ_e ~ 1e4: XᵀV⁻¹X is then tiny, and a ridge
    # that is not relative to it would shrink β and its covariance.
    X, y, area = data
    params = np.array([0.2, -0.4])
    ll, beta, cov = _evaluate(params, X, y, area, method)
    ll_c, beta_c, cov_c = _evaluate(params + np.log(c), X, c * y, area, method)
    n, p = X.shape
    units_term = 2 * (n if method == "ML" else n - p) * np.log(c)

    np.testing.assert_allclose(beta_c, c * beta, rtol=1e-9)
    np.testing.assert_allclose(np.sqrt(np.diag(cov_c)), c * np.sqrt(np.diag(cov)), rtol=1e-9)
    np.testing.assert_allclose(ll_c, ll + units_term, rtol=1e-11, atol=1e-9)


@pytest.mark.parametrize("c", [1e-3, 1e4])
def test_change_of_units_of_one_covariate_rescales_its_coefficient(data, c):
    X, y, area = data
    params = np.array([0.2, -0.4])
    _, beta, cov = _evaluate(params, X, y, area, "REML")
    X_c = X.copy()
    X_c[:, 1] *= c
    _, beta_c, cov_c = _evaluate(params, X_c, y, area, "REML")
    scale = np.array([1.0, 1.0 / c, 1.0])
    np.testing.assert_allclose(beta_c, beta * scale, rtol=1e-9)
    np.testing.assert_allclose(np.sqrt(np.diag(cov_c)), np.sqrt(np.diag(cov)) * scale, rtol=1e-9)


def _dense_fit(X, y, area, method):
    best = _dense_optimum(X, y, area, method)
    return best.x, best.fun, best.beta


@pytest.fixture(scope="module")
def scale_data():
    """Twelve areas of 2 to 9 units with σ_u = 0.5, σ_e = 1: from (-0.5, -0.5) the
    optimum on y·1e-3 or y·1e4 lies 7 to 9 log units away."""
    rng = np.random.default_rng(11)
    n_i = rng.integers(2, 10, 12)
    area = np.repeat(np.arange(12), n_i)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(0, 3, size=n)])
    u = rng.normal(0.0, 0.5, 12)
    y = X @ [2.0, 0.5, -1.0] + u[area] + rng.normal(0.0, 1.0, n)
    return X, y, area, {m: _dense_fit(X, y, area, m) for m in FITTERS}


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("c", [1e-3, 1.0, 1e4])
def test_fit_from_default_start_is_equivariant_in_the_units_of_the_outcome(scale_data, method, c):
    # An outcome in hectares or currency units: the fit must not end in the flat
    # region σ_u → 0 and call that a success.
    X, y, area, dense = scale_data
    log_sigmas, value, beta = dense[method]
    res = FITTERS[method](
        jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(c * y), jnp.asarray(area), 12
    )
    params = np.asarray(res.params)
    n, p = X.shape
    units_term = 2 * (n if method == "ML" else n - p) * np.log(c)

    assert bool(res.success)
    np.testing.assert_allclose(params[p:], log_sigmas + np.log(c), atol=1e-4)
    np.testing.assert_allclose(params[:p], c * beta, rtol=1e-4)
    np.testing.assert_allclose(float(res.fun), value + units_term, atol=1e-5)


@pytest.fixture(scope="module")
def dummy_design():
    """Intercept, age around 45 (a column nearly parallel to the intercept) and a
    four-level category as three dummy columns, one level held by only 3 units."""
    rng = np.random.default_rng(21)
    n_i = rng.integers(3, 9, 15)
    area = np.repeat(np.arange(15), n_i)
    n = area.size
    level = rng.choice(4, size=n, p=[0.5, 0.3, 0.2, 0.0])
    level[rng.choice(n, size=3, replace=False)] = 3
    dummies = (level[:, None] == np.arange(1, 4)).astype(float)
    age = rng.normal(45.0, 1.5, size=n)
    X = np.column_stack([np.ones(n), age, dummies])
    y = X @ [1.0, 0.2, 0.5, -0.3, 1.2] + rng.normal(0.0, 0.6, 15)[area] + rng.normal(0.0, 1.0, n)
    return X, y, area


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_gls_coefficients_are_exact_on_a_design_with_dummy_columns(dummy_design, method):
    X, y, area = dummy_design
    params = np.array([0.1, -0.6])
    neg_2_ll, beta_hat, beta_cov = _evaluate(params, X, y, area, method, n_areas=15)
    value, beta, cov = _dense(params, X, y, area, method)
    np.testing.assert_allclose(beta_hat, beta, rtol=1e-9)
    np.testing.assert_allclose(beta_cov, cov, rtol=1e-9)
    np.testing.assert_allclose(neg_2_ll, value, rtol=1e-11)

    res = FITTERS[method](
        jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(area), 15
    )
    p = X.shape[1]
    fitted = np.asarray(res.params)
    np.testing.assert_allclose(fitted[:p], _dense(fitted[p:], X, y, area, method)[1], rtol=1e-9)


def test_collinear_design_falls_back_to_a_ridge_with_the_same_fitted_values(dummy_design):
    # All four dummies next to the intercept: XᵀV⁻¹X is singular, the exact
    # factorisation breaks down and the ridge takes over. Xβ is still the GLS
    # projection onto the column space, which the full-rank design spans too.
    X, y, area = dummy_design
    X_trap = np.column_stack([X, 1.0 - X[:, 2:].sum(axis=1)])
    fit = lambda X_: fit_lmm_ml(  # noqa: E731
        jnp.array([-0.5, -0.5]), jnp.asarray(X_), jnp.asarray(y), jnp.asarray(area), 15
    )
    res, res_trap = fit(X), fit(X_trap)
    beta, beta_trap = np.asarray(res.params[:5]), np.asarray(res_trap.params[:6])

    assert bool(res_trap.success)
    assert np.all(np.isfinite(beta_trap))
    np.testing.assert_allclose(res_trap.params[6:], res.params[5:], atol=1e-4)
    # Up to the ridge (1e-6 relative) and the optimiser's tolerance on θ.
    np.testing.assert_allclose(X_trap @ beta_trap, X @ beta, rtol=1e-4)
