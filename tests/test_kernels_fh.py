"""Fay-Herriot fitter and Prasad-Rao MSE: published milk results, likelihood forms, jit + vmap."""

from pathlib import Path

import numpy as np
import pytest
from oracles import fay_herriot_neg_loglik

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

from orvo_sae.core.containers import OptimizationResult  # noqa: E402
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
    return fay_herriot_neg_loglik(sigma_u2, X, y, D, "ML")


def _dense_reml_loss(sigma_u2, X, y, D):
    return fay_herriot_neg_loglik(sigma_u2, X, y, D, "REML")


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

    # The package's one record type, whose fields are the fitter's own.
    assert type(res) is OptimizationResult
    assert res._fields == ("params", "hessian_inv", "fun", "success", "message")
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


# --- inputs the fitters refuse, and what they report ------------------------------


@pytest.mark.parametrize(
    "edit, needle",
    [
        (lambda X, y, D, init: (X, y, D[:1], init), "D must have shape (43,)"),
        (lambda X, y, D, init: (X, y, D[0], init), "D must have shape (43,)"),
        (lambda X, y, D, init: (X, y[:, None], D, init), "y must have shape (43,)"),
        (lambda X, y, D, init: (X[:0], y[:0], D[:0], init), "X has no rows"),
        (lambda X, y, D, init: (X, y, D, init[-1]), "init_params must be a vector"),
        (lambda X, y, D, init: (X[:4], y[:4], D[:4], init), "4 areas is not more than 4 fixed"),
    ],
    ids=["D-length-1", "D-scalar", "y-column", "empty", "init-scalar", "m-equals-p"],
)
@pytest.mark.parametrize("method", ["REML", "ML"])
def test_inconsistent_shapes_are_rejected(milk, method, edit, needle):
    X, y, D = milk
    args = edit(jnp.asarray(X), jnp.asarray(y), jnp.asarray(D), jnp.zeros(X.shape[1] + 1))
    with pytest.raises(ValueError) as info:
        FITTERS[method](args[3], *args[:3])
    assert needle in str(info.value)


@pytest.mark.parametrize("method", ["REML", "ML"])
def test_unscaled_data_from_the_default_start_reach_the_published_optimum(milk, method):
    # In units 1e4 times larger the default start σ_u = 1 lies where the loss is flat
    # (σ_u² ~ 1e-6 D); the fit must still find the optimum, scaled by the units.
    X, y, D = milk
    c = 1e4
    tag = method.lower()
    ref_fit, coef = (_csv(f"milk_fh_{tag}_{kind}.csv") for kind in ("fit", "coef"))
    res = FITTERS[method](
        jnp.zeros(X.shape[1] + 1), jnp.asarray(X), jnp.asarray(c * y), jnp.asarray(c**2 * D)
    )
    params = np.asarray(res.params)
    assert bool(res.success)
    np.testing.assert_allclose(np.exp(2 * params[-1]), c**2 * ref_fit["refvar"], rtol=1e-3)
    np.testing.assert_allclose(params[:-1], c * coef["beta"], atol=c * 1e-4)


def _dense_gradient_per_area(method, log_sigma, X, y, D, h=1e-5):
    dense = {"REML": _dense_reml_loss, "ML": _dense_ml_loss}[method]
    up, down = (dense(np.exp(2 * (log_sigma + s)), X, y, D) for s in (h, -h))
    return (up - down) / (2 * h) / len(y)


@pytest.mark.parametrize("max_iter", [0, 100])
@pytest.mark.parametrize("method", ["REML", "ML"])
def test_success_is_the_gradient_test_at_the_returned_point(milk, method, max_iter):
    X, y, D = milk
    res = FITTERS[method](
        jnp.zeros(X.shape[1] + 1), jnp.asarray(X), jnp.asarray(y), jnp.asarray(D),
        max_iter=max_iter,
    )
    gradient = _dense_gradient_per_area(method, float(res.params[-1]), X, y, D)
    assert bool(res.success) == (abs(gradient) < 1e-3)
    # No iteration allowed: the start is returned, and it is not a solution.
    assert bool(res.success) == (max_iter > 0)


def test_tol_is_the_optimisers_gradient_tolerance(milk, monkeypatch):
    # The fitters' restart loop owns the optimiser call.
    import orvo_sae.kernels.optimization.bfgs as bfgs

    X, y, D = (jnp.asarray(a) for a in milk)
    iterations = []

    def counting_minimize(*args, **kwargs):
        result = fh_minimize(*args, **kwargs)
        iterations.append(int(result.nit))
        return result

    fh_minimize = bfgs.minimize
    monkeypatch.setattr(bfgs, "minimize", counting_minimize)
    runs = {}
    # Eager, so that every optimiser run reports its iterations to the host.
    with jax.disable_jit():
        for tol in (1e-1, 1e-8):
            iterations.clear()
            res = fit_fay_herriot_reml(jnp.zeros(5), X, y, D, tol=tol)
            runs[tol] = (sum(iterations), float(res.params[-1]), bool(res.success))

    assert runs[1e-1][0] < runs[1e-8][0]
    for tol, (_, log_sigma, success) in runs.items():
        assert success
        assert abs(_dense_gradient_per_area("REML", log_sigma, *milk)) < max(tol, 1e-10)


def test_design_columns_in_tiny_units_are_kept(milk, fits):
    # An absolute ridge would swamp XᵀV⁻¹X of a column in units 1e-12 and pull its
    # coefficient to 0; the fit must only rescale that coefficient.
    X, y, D = milk
    scale = np.array([1.0, 1e-12, 1.0, 1.0])
    res = fit_fay_herriot_reml(
        jnp.zeros(5), jnp.asarray(X * scale), jnp.asarray(y), jnp.asarray(D)
    )
    base = np.asarray(fits["REML"].params)
    np.testing.assert_allclose(np.asarray(res.params), np.append(base[:-1] / scale, base[-1]),
                               rtol=1e-8)


def test_collinear_columns_give_finite_estimates_and_the_same_fit(milk):
    X, y, D = milk
    X_dup = np.column_stack([X, X[:, 1]])
    # A tight tolerance, so that only the design differs between the two fits.
    res, base = (
        fit_fay_herriot_reml(
            jnp.zeros(design.shape[1] + 1), jnp.asarray(design), jnp.asarray(y),
            jnp.asarray(D), tol=1e-9,
        )
        for design in (X_dup, X)
    )
    params, cov = np.asarray(res.params), np.asarray(res.hessian_inv)
    assert np.all(np.isfinite(params)) and np.all(np.isfinite(cov))
    base = np.asarray(base.params)
    # The duplicated column shares its coefficient; the fitted means and σ_u are unchanged.
    np.testing.assert_allclose(X_dup @ params[:-1], X @ base[:-1], rtol=1e-8)
    np.testing.assert_allclose(params[-1], base[-1], rtol=1e-8)
