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
        for m in ("REML", "ML", "FH")
    }
    for m in ("ML", "FH"):
        for k in (0, 2, 3):  # estimates, g1, g2
            np.testing.assert_array_equal(out[m][k], out["REML"][k])
    np.testing.assert_array_equal(out["ML"][4], out["REML"][4])
    # ML bias correction is never negative for a positive definite beta_cov.
    assert np.all(out["ML"][1] > out["REML"][1])
    # REML needs no bias term: g1 + g2 + 2·g3 exactly.
    _, mse, g1, g2, g3 = out["REML"]
    np.testing.assert_allclose(mse, g1 + g2 + 2 * g3, rtol=1e-15)


@pytest.mark.parametrize(
    "spelling, canonical",
    [("reml", "REML"), (" Reml ", "REML"), ("maximum likelihood", "ML"), ("ml", "ML"),
     ("fh", "FH"), ("Fh", "FH")],
)
def test_method_is_matched_like_the_public_options(small, spelling, canonical):
    X, y, D, beta_hat, beta_cov = small
    got = estimate_mse_prasad_rao(X, y, D, beta_hat, 0.4, beta_cov, spelling)
    want = estimate_mse_prasad_rao(X, y, D, beta_hat, 0.4, beta_cov, canonical)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_unknown_method_is_an_error_not_a_smaller_mse(small):
    X, y, D, beta_hat, beta_cov = small
    with pytest.raises(ValueError) as info:
        estimate_mse_prasad_rao(X, y, D, beta_hat, 0.4, beta_cov, "bayes")
    assert str(info.value) == (
        "method='bayes' is not recognised. Expected one of ['FH', 'ML', 'REML'] (case-insensitive)."
    )


@pytest.mark.parametrize(
    "change, needle",
    [
        (dict(y=lambda y: y[:, None]), "y must have shape (7,)"),
        (dict(D=lambda D: D[:1]), "D must have shape (7,)"),
        (dict(D=lambda D: 0.5), "D must have shape (7,)"),
        (dict(X=lambda X: X[:, 1]), "X must be a matrix"),
        (dict(X=lambda X: X[:0], y=lambda y: y[:0], D=lambda D: D[:0]), "X has no rows"),
        (dict(beta_hat=lambda b: b[:1]), "beta_hat must have shape (2,)"),
        (dict(beta_cov=lambda c: c[0]), "beta_cov (2, 2)"),
        (dict(sigma_u2=lambda s: np.array([s])), "sigma_u2 must be a scalar"),
    ],
    ids=["y-column", "D-length-1", "D-scalar", "X-vector", "empty", "beta", "cov", "sigma"],
)
def test_mismatched_shapes_are_rejected_instead_of_broadcast(small, change, needle):
    X, y, D, beta_hat, beta_cov = small
    args = dict(X=X, y=y, D=D, beta_hat=beta_hat, sigma_u2=0.4, beta_cov=beta_cov)
    for name, edit in change.items():
        args[name] = edit(args[name])
    with pytest.raises(ValueError) as info:
        estimate_mse_prasad_rao(**args, method="REML")
    assert needle in str(info.value)


def test_fh_method_with_equal_total_variances_has_no_bias_term(small):
    X, y, _, beta_hat, beta_cov = small
    m, sigma_u2 = len(y), 0.25
    D = np.full(m, 0.5)
    est, mse, g1, g2, g3 = estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, beta_cov, "FH")
    V = sigma_u2 + 0.5
    np.testing.assert_allclose(g3, (0.5 / V) ** 2 * (2 * V**2 / m) / V, rtol=1e-12)
    np.testing.assert_allclose(mse, g1 + g2 + 2 * g3, rtol=1e-12)


def test_fay_herriot_eblup_is_the_precision_weighted_mean_on_numpy_and_under_jit(small):
    import jax
    import jax.numpy as jnp

    from orvo_sae.kernels.optimization.fh import fay_herriot_eblup

    X, y, D, beta_hat, _ = small
    mu, sigma_u2 = X @ beta_hat, 0.4
    # y weighted by 1/D, the synthetic part by 1/σ_u².
    dense = (y / D + mu / sigma_u2) / (1 / D + 1 / sigma_u2)
    est, gamma = fay_herriot_eblup(y, D, mu, sigma_u2)
    assert isinstance(est, np.ndarray)
    np.testing.assert_allclose(est, dense, rtol=1e-13)
    np.testing.assert_allclose(gamma, sigma_u2 / (sigma_u2 + D), rtol=1e-15)
    traced, _ = jax.jit(fay_herriot_eblup)(*map(jnp.asarray, (y, D, mu)), sigma_u2)
    np.testing.assert_allclose(np.asarray(traced), dense, rtol=1e-13)
    # The Prasad-Rao estimates are this EBLUP.
    pr_est, *_ = estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, np.eye(2), "REML")
    np.testing.assert_allclose(pr_est, dense, rtol=1e-13)
