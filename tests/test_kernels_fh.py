"""Fay-Herriot fitter and Prasad-Rao MSE: published milk results, likelihood forms, jit + vmap."""

from pathlib import Path

import numpy as np
import pytest

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

from orvo_sae.kernels.mse.prasad_rao import estimate_mse_prasad_rao  # noqa: E402
from orvo_sae.kernels.optimization.fh import (  # noqa: E402
    _ml_loss,
    _reml_loss,
    fit_fay_herriot_ml,
    fit_fay_herriot_reml,
)

DATA = Path(__file__).parent / "data"
FITTERS = {"REML": fit_fay_herriot_reml, "ML": fit_fay_herriot_ml}


def _csv(name):
    return np.genfromtxt(DATA / name, delimiter=",", names=True)


@pytest.fixture(scope="module")
def milk():
    d = _csv("milk.csv")
    major = d["MajorArea"].astype(int)
    X = np.column_stack([np.ones(major.size)] + [(major == k).astype(float) for k in (2, 3, 4)])
    return X, d["yi"], d["var"]


@pytest.mark.parametrize("method", ["REML", "ML", "FH"])
def test_prasad_rao_reproduces_published_eblup_and_mse_at_reference_variance(milk, method):
    X, y, D = milk
    tag = method.lower()
    sigma_u2 = float(_csv(f"milk_fh_{tag}_fit.csv")["refvar"])
    pred = _csv(f"milk_fh_{tag}_pred.csv")
    # GLS at the published variance, computed here independently of any fitter.
    XtVinv = X.T / (sigma_u2 + D)
    beta_cov = np.linalg.inv(XtVinv @ X)
    beta_hat = beta_cov @ (XtVinv @ y)

    est, mse, *_ = estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, beta_cov, method)

    np.testing.assert_allclose(est, pred["eblup"], rtol=1e-8)
    np.testing.assert_allclose(mse, pred["mse"], rtol=1e-8)


@pytest.fixture(scope="module")
def fits(milk):
    X, y, D = milk
    init = jnp.zeros(X.shape[1] + 1)
    return {m: f(init, jnp.asarray(X), jnp.asarray(y), jnp.asarray(D)) for m, f in FITTERS.items()}


def _dense_ml_loss(sigma_u2, X, y, D):
    V = sigma_u2 + D
    XtVinv = X.T / V
    r = y - X @ np.linalg.solve(XtVinv @ X, XtVinv @ y)
    return 0.5 * (len(y) * np.log(2 * np.pi) + np.sum(np.log(V)) + np.sum(r**2 / V))


def _dense_reml_loss(sigma_u2, X, y, D):
    N, p = X.shape
    V = sigma_u2 + D
    logdet = np.linalg.slogdet((X.T / V) @ X)[1]
    ml = _dense_ml_loss(sigma_u2, X, y, D)
    return ml - 0.5 * p * np.log(2 * np.pi) + 0.5 * logdet


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_fit_reproduces_published_milk_results(milk, fits, method):
    X, y, D = milk
    tag = method.lower()
    ref_fit, coef, pred = (_csv(f"milk_fh_{tag}_{kind}.csv") for kind in ("fit", "coef", "pred"))
    res = fits[method]
    p = X.shape[1]
    params = np.asarray(res.params)
    cov_beta = np.asarray(res.hessian_inv)[:p, :p]
    beta_hat, sigma_u2 = params[:p], float(np.exp(2 * params[-1]))

    assert bool(res.success)
    np.testing.assert_allclose(sigma_u2, ref_fit["refvar"], rtol=1e-3)
    np.testing.assert_allclose(beta_hat, coef["beta"], atol=1e-4)
    np.testing.assert_allclose(np.sqrt(np.diag(cov_beta)), coef["std_error"], rtol=1e-3)

    est, mse, *_ = estimate_mse_prasad_rao(X, y, D, beta_hat, sigma_u2, cov_beta, method)
    np.testing.assert_allclose(est, pred["eblup"], atol=1e-4)
    np.testing.assert_allclose(mse, pred["mse"], rtol=1e-3)


@pytest.mark.parametrize("tag", ["reml", "ml", "fh"])
def test_ml_loss_is_published_negative_log_likelihood(milk, tag):
    X, y, D = milk
    ref = _csv(f"milk_fh_{tag}_fit.csv")
    log_sigma = jnp.array([0.5 * np.log(float(ref["refvar"]))])
    loss = float(_ml_loss(log_sigma, jnp.asarray(X), jnp.asarray(y), jnp.asarray(D)))
    np.testing.assert_allclose(-loss, ref["loglike"], rtol=1e-8)


@pytest.mark.parametrize("sigma_u2", [1e-4, 0.0185, 0.3])
def test_losses_equal_dense_likelihoods(milk, sigma_u2):
    X, y, D = milk
    args = (jnp.array([0.5 * np.log(sigma_u2)]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(D))
    np.testing.assert_allclose(float(_ml_loss(*args)), _dense_ml_loss(sigma_u2, X, y, D), rtol=1e-9)
    np.testing.assert_allclose(
        float(_reml_loss(*args)), _dense_reml_loss(sigma_u2, X, y, D), rtol=1e-9
    )


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_result_record_layout(milk, fits, method):
    X, y, D = milk
    res = fits[method]
    p = X.shape[1]
    H = np.asarray(res.hessian_inv)
    log_sigma = float(res.params[-1])
    sigma_u2 = np.exp(2 * log_sigma)

    assert res.success.shape == () and res.success.dtype == bool
    assert res.message.shape == () and jnp.issubdtype(res.message.dtype, jnp.integer)
    np.testing.assert_array_equal(H[:p, p:], 0.0)
    np.testing.assert_array_equal(H[p:, :p], 0.0)
    np.testing.assert_allclose(H[:p, :p], np.linalg.inv((X.T / (sigma_u2 + D)) @ X), rtol=1e-6)

    # Curvature of the full (unscaled) loss in log σ_u, by central differences.
    dense = {"REML": _dense_reml_loss, "ML": _dense_ml_loss}[method]
    h = 1e-4
    f = [dense(np.exp(2 * (log_sigma + k * h)), X, y, D) for k in (-1, 0, 1)]
    curvature = (f[0] - 2 * f[1] + f[2]) / h**2
    np.testing.assert_allclose(H[p, p], 1.0 / curvature, rtol=1e-5)
    np.testing.assert_allclose(float(res.fun), f[1], rtol=1e-10)


def test_jit_vmap_gives_each_replicate_its_eager_fit(milk, fits):
    X, y, D = milk
    rng = np.random.default_rng(11)
    Y = np.stack([y, y + rng.normal(0.0, 0.15, y.size), X @ [1.0, 0.1, 0.2, -0.2]])
    Xj, Dj = jnp.asarray(X), jnp.asarray(D)
    init = jnp.zeros(X.shape[1] + 1)

    batched = jax.jit(jax.vmap(lambda yy: fit_fay_herriot_reml(init, Xj, yy, Dj)))(jnp.asarray(Y))

    eager = [fits["REML"]] + [fit_fay_herriot_reml(init, Xj, jnp.asarray(yy), Dj) for yy in Y[1:]]
    for r, single in enumerate(eager):
        for field in ("params", "hessian_inv", "fun"):
            np.testing.assert_allclose(
                getattr(batched, field)[r], getattr(single, field), rtol=1e-7, atol=1e-10
            )
        assert bool(batched.success[r]) == bool(single.success)
        assert int(batched.message[r]) == int(single.message)
