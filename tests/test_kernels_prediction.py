"""Unit-level EBLUP of the area effects against the per-area closed form."""

import numpy as np
import pytest

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402

from orvo_sae.kernels.optimization.lmm import VarianceComponents  # noqa: E402
from orvo_sae.kernels.prediction import predict_unit_eblup, shrinkage_factor, unit_eblup_effects  # noqa: E402

N_AREAS = 5  # the last area carries no unit


@pytest.fixture(scope="module")
def units():
    rng = np.random.default_rng(2)
    area = np.repeat(np.arange(N_AREAS - 1), [1, 3, 6, 2])
    X = np.column_stack([np.ones(area.size), rng.normal(size=area.size)])
    y = rng.normal(size=area.size)
    return X, y, area, np.array([0.4, -0.7])


def _predict(units, sigma_u, sigma_e):
    X, y, area, beta = units
    out = predict_unit_eblup(
        jnp.asarray(X), jnp.asarray(y), jnp.asarray(beta), sigma_u, sigma_e, jnp.asarray(area), N_AREAS
    )
    return tuple(np.asarray(v) for v in out)


def test_matches_shrunken_mean_residual_and_empty_area_gets_zero(units):
    X, y, area, beta = units
    sigma_u, sigma_e = 0.8, 1.3
    u_hat, gamma = _predict(units, sigma_u, sigma_e)
    r = y - X @ beta
    for i in range(N_AREAS - 1):
        n_i = np.sum(area == i)
        g = sigma_u**2 / (sigma_u**2 + sigma_e**2 / n_i)
        np.testing.assert_allclose(gamma[i], g, rtol=1e-14)
        np.testing.assert_allclose(u_hat[i], g * r[area == i].mean(), rtol=1e-12)
    assert u_hat[-1] == 0.0 and gamma[-1] == 0.0


def test_zero_area_variance_predicts_no_area_effect(units):
    u_hat, gamma = _predict(units, 0.0, 1.3)
    np.testing.assert_array_equal(u_hat, 0.0)
    np.testing.assert_array_equal(gamma, 0.0)


@pytest.mark.parametrize("xp", [np, jnp], ids=["numpy", "jax"])
def test_shrinkage_and_effects_follow_the_closed_form_on_host_and_device_arrays(xp):
    sigmas = VarianceComponents(sigma_e=1.3, sigma_u=0.8)
    n_i = xp.asarray([0.0, 1.0, 4.0, 250.0])
    resid_mean = xp.asarray([0.0, -0.4, 1.1, 0.3])
    u_hat, gamma = unit_eblup_effects(sigmas, n_i, resid_mean)
    expected = np.array([0.0] + [0.64 / (0.64 + 1.69 / n) for n in (1.0, 4.0, 250.0)])
    np.testing.assert_allclose(np.asarray(gamma), expected, rtol=1e-14)
    np.testing.assert_allclose(np.asarray(shrinkage_factor(sigmas, n_i)), expected, rtol=1e-14)
    np.testing.assert_allclose(np.asarray(u_hat), expected * np.asarray(resid_mean), rtol=1e-14)
    # Host callers (the EBLUP of the fit) stay on NumPy: no compiled program of their own.
    assert isinstance(gamma, np.ndarray) == (xp is np)
