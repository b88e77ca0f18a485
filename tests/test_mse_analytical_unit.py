import numpy as np
import pytest

import jax.numpy as jnp

from orvo_sae.kernels.mse.analytical_unit import analytical_mse_bhf


@pytest.fixture(scope="module")
def design():
    """Six areas, the last one without sample; intercept plus two covariates."""
    rng = np.random.default_rng(7)
    n_i = np.array([3, 5, 1, 8, 4, 0])
    area = np.repeat(np.arange(6), n_i)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=n), rng.uniform(0, 2, size=n)])
    X_smp_means = np.zeros((6, 3))
    for a in range(5):
        X_smp_means[a] = X[area == a].mean(axis=0)
    X_smp_means[5] = [1.0, 0.3, 0.9]  # finite filler for the unsampled area
    X_pop_means = np.column_stack([np.ones(6), rng.normal(size=6), rng.uniform(0, 2, size=6)])
    return dict(n_i=n_i, area=area, X=X, X_smp_means=X_smp_means, X_pop_means=X_pop_means)


def _dense_blup_mse(d, sigma_u2, sigma_e2):
    """Exact MSE of the BLUP of xbar'beta + u_i from the full n x n covariance."""
    X, area = d["X"], d["area"]
    n, m = X.shape[0], d["X_pop_means"].shape[0]
    Z = np.zeros((n, m))
    Z[np.arange(n), area] = 1.0
    V = sigma_u2 * Z @ Z.T + sigma_e2 * np.eye(n)
    V_inv = np.linalg.inv(V)
    A = np.linalg.solve(X.T @ V_inv @ X, X.T @ V_inv)  # beta_hat = A y
    L = d["X_pop_means"] @ A + sigma_u2 * Z.T @ V_inv @ (np.eye(n) - X @ A)
    err_u = L @ Z - np.eye(m)
    cov = sigma_u2 * err_u @ err_u.T + sigma_e2 * L @ L.T
    beta_cov = np.linalg.inv(X.T @ V_inv @ X)
    return np.diag(cov), beta_cov


def _textbook_g3(sigma_u2, sigma_e2, n_i, C):
    """g3 in its usual closed form: (s_e^4 V_uu + s_u^4 V_ee - 2 s_e^2 s_u^2 V_eu) / (n^2 (s_u^2 + s_e^2/n)^3)."""
    n = np.maximum(n_i, 1)
    num = sigma_e2**2 * C[1, 1] + sigma_u2**2 * C[0, 0] - 2 * sigma_e2 * sigma_u2 * C[0, 1]
    g3 = num / (n**2 * (sigma_u2 + sigma_e2 / n) ** 3)
    return np.where(n_i > 0, g3, 0.0)


@pytest.mark.parametrize("sigma_u2, sigma_e2", [(0.5, 2.0), (2.0, 0.3), (1e-4, 1.0)])
def test_g1_plus_g2_is_exact_blup_mse_from_dense_covariance(design, sigma_u2, sigma_e2):
    exact, beta_cov = _dense_blup_mse(design, sigma_u2, sigma_e2)
    mse = analytical_mse_bhf(
        sigma_u2,
        sigma_e2,
        jnp.array(beta_cov),
        jnp.array(design["X_pop_means"]),
        jnp.array(design["n_i"]),
        X_smp_means=jnp.array(design["X_smp_means"]),
    )
    np.testing.assert_allclose(np.asarray(mse), exact, rtol=1e-9, atol=1e-12)


def test_g3_matches_closed_form_including_cross_term(design):
    sigma_u2, sigma_e2 = 0.7, 1.9
    C = np.array([[0.04, 0.011], [-5.0, 0.09]])  # [1, 0] must be ignored
    beta_cov = np.diag([0.05, 0.02, 0.03])
    kw = dict(X_smp_means=jnp.array(design["X_smp_means"]))
    args = (sigma_u2, sigma_e2, jnp.array(beta_cov), jnp.array(design["X_pop_means"]), jnp.array(design["n_i"]))
    without = np.asarray(analytical_mse_bhf(*args, **kw))
    with_g3 = np.asarray(analytical_mse_bhf(*args, var_cov_params=jnp.array(C), **kw))
    np.testing.assert_allclose(with_g3 - without, 2 * _textbook_g3(sigma_u2, sigma_e2, design["n_i"], C), rtol=1e-10)


def test_unsampled_area_gets_synthetic_mse_whatever_its_sample_row(design):
    sigma_u2, beta_cov = 0.8, np.diag([0.05, 0.02, 0.03])
    x = design["X_pop_means"][5]
    expected = sigma_u2 + x @ beta_cov @ x
    for X_smp_means in (design["X_smp_means"], None):
        mse = analytical_mse_bhf(
            sigma_u2,
            1.3,
            jnp.array(beta_cov),
            jnp.array(design["X_pop_means"]),
            jnp.array(design["n_i"]),
            var_cov_params=jnp.diag(jnp.array([0.1, 0.2])),
            X_smp_means=None if X_smp_means is None else jnp.array(X_smp_means),
        )
        assert np.isfinite(np.asarray(mse)).all()
        assert float(mse[5]) == pytest.approx(expected, rel=1e-12)


def test_sample_means_equal_to_population_means_give_the_approximate_form(design):
    args = (0.6, 1.1, jnp.diag(jnp.array([0.05, 0.02, 0.03])), jnp.array(design["X_pop_means"]), jnp.array(design["n_i"]))
    approx = analytical_mse_bhf(*args)
    exact_form = analytical_mse_bhf(*args, X_smp_means=jnp.array(design["X_pop_means"]))
    np.testing.assert_allclose(np.asarray(approx), np.asarray(exact_form), rtol=1e-12)
