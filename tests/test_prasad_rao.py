"""Prasad-Rao EBLUP and MSE against closed forms (the published milk results: test_kernels_fh)."""

import numpy as np
import pytest

from orvo_sae.kernels.mse.prasad_rao import estimate_mse_prasad_rao


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(3)
    m = 7
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    y = rng.normal(size=m)
    D = rng.uniform(0.2, 1.0, size=m)
    A = rng.normal(size=(2, 2))
    beta_cov = A @ A.T + 0.1 * np.eye(2)
    return X, y, D, np.array([0.3, -0.2]), beta_cov


def test_zero_area_variance_gives_synthetic_estimate_and_closed_form_terms(small):
    X, y, D, beta_hat, beta_cov = small
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta_hat, 0.0, beta_cov, "REML")
    np.testing.assert_allclose(est, X @ beta_hat, rtol=1e-14)
    np.testing.assert_array_equal(g1, 0.0)
    np.testing.assert_allclose(g2, np.einsum("ij,jk,ik->i", X, beta_cov, X), rtol=1e-12)
    np.testing.assert_allclose(g3, 2.0 / np.sum(1.0 / D**2) / D, rtol=1e-12)
    np.testing.assert_allclose(mse, g2 + 2 * g3, rtol=1e-12)


def test_method_changes_only_variance_and_bias_terms(small):
    X, y, D, beta_hat, beta_cov = small
    sigma_u2 = 0.4
    out = {
        m: estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, beta_cov, m)
        for m in ("REML", "ML", "FH", "reml")
    }
    for m in ("ML", "FH", "reml"):
        for k in (0, 2, 3):  # estimates, g1, g2
            np.testing.assert_array_equal(out[m][k], out["REML"][k])
    np.testing.assert_array_equal(out["ML"][4], out["REML"][4])
    # ML bias correction is never negative for a positive definite beta_cov.
    assert np.all(out["ML"][1] > out["REML"][1])
    # An unrecognised method (case matters) keeps only g1 + g2.
    np.testing.assert_array_equal(out["reml"][4], 0.0)
    np.testing.assert_allclose(out["reml"][1], out["reml"][2] + out["reml"][3], rtol=1e-15)


def test_fh_method_with_equal_total_variances_has_no_bias_term(small):
    X, y, _, beta_hat, beta_cov = small
    m, sigma_u2 = len(y), 0.25
    D = np.full(m, 0.5)
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, beta_cov, "FH")
    V = sigma_u2 + 0.5
    np.testing.assert_allclose(g3, (0.5 / V) ** 2 * (2 * V**2 / m) / V, rtol=1e-12)
    np.testing.assert_allclose(mse, g1 + g2 + 2 * g3, rtol=1e-12)
