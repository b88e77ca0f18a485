"""Exact identities of the parametric bootstraps for one random key: they hold to
rounding whatever the Monte Carlo error, so they see a wrong formula that a
comparison within Monte Carlo error would let through."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from oracles import unit_design

from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf, mse_bootstrap_ebp

BETA = np.array([48.0, 1.5])
SIGMA_U, SIGMA_E = 0.8, 1.3


@pytest.fixture(scope="module")
def design():
    return unit_design(N=[30, 24, 18, 15, 12, 10, 9, 8], n=[8, 7, 6, 5, 4, 3], seed=12)


def _ebp(d, *, scale=1.0, transformation="none", lambda_param=0.0, shift=0.0, indicators=("Mean",)):
    out = mse_bootstrap_ebp(
        jax.random.PRNGKey(4), 6, 15, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop),
        jnp.array(d.mask_pop), jnp.array(d.smp_idx), jnp.array(scale * BETA), scale * SIGMA_U,
        scale * SIGMA_E, lambda_param, shift, scale * 47.0, list(indicators), progress_bar=False,
        transformation=transformation,
    )
    return {name: np.asarray(mse) for name, mse in out.items()}


def test_ebp_boxcox_with_lambda_one_and_shift_one_is_the_untransformed_ebp(design):
    # Box-Cox with lambda = 1 maps y + shift to y + shift - 1: with shift 1 the model
    # scale is the outcome itself, and the back-transformation must return it. The
    # outcome stays well above 0, out of reach of the domain guard.
    indicators = ("Mean", "Median", "Poverty Headcount", "Poverty Gap", "Gini", "Quintile Share Ratio")
    plain = _ebp(design, indicators=indicators)
    boxcox = _ebp(design, indicators=indicators, transformation="boxcox", lambda_param=1.0, shift=1.0)
    assert list(boxcox) == list(plain)
    for name in plain:
        assert np.all(plain[name] > 0), name
        # Only the float32 rounding of the kernel's power (taken through exp and log,
        # some 1e-7 of each value) separates the two; a lost shift moves every
        # outcome by 1.
        np.testing.assert_allclose(boxcox[name], plain[name], rtol=5e-5, atol=0, err_msg=name)


# ---------------------------------------------------------------------------
# A change of units: y, beta and the standard deviations times c => MSE times c^2
# ---------------------------------------------------------------------------


def _area(_design, scale):
    rng = np.random.default_rng(7)
    m = 30
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    D = rng.uniform(0.4, 1.6, size=m)
    mse = mse_bootstrap_area_fh(
        jnp.array(X), jnp.array(scale**2 * D), jnp.array(scale * BETA), scale * SIGMA_U, "REML", 40,
        jax.random.PRNGKey(5), progress_bar=False,
    )
    return {"area": np.asarray(mse)}


def _bhf(d, scale):
    mse = mse_bootstrap_bhf(
        jax.random.PRNGKey(6), 40, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop_means),
        jnp.array(d.N), jnp.array(d.smp_idx), jnp.array(scale * BETA), scale * SIGMA_U, scale * SIGMA_E,
        progress_bar=False,
    )
    return {"bhf": np.asarray(mse)}


def _ebp_in_units(d, scale):
    # The mean and the median of an untransformed outcome are in its units.
    return _ebp(d, scale=scale, indicators=("Mean", "Median"))


BOOTSTRAPS = {"area": _area, "bhf": _bhf, "ebp": _ebp_in_units}
# Powers of two: the float32 simulation of the EBP then scales without rounding.
SCALES = (1024.0, 1.0 / 1024.0)


@pytest.fixture(scope="module")
def in_original_units(design):
    return {kind: run(design, 1.0) for kind, run in BOOTSTRAPS.items()}


@pytest.mark.parametrize("scale", SCALES, ids=["c=1024", "c=1/1024"])
@pytest.mark.parametrize("kind", BOOTSTRAPS)
def test_bootstrap_mse_follows_a_change_of_units(design, in_original_units, kind, scale):
    scaled = BOOTSTRAPS[kind](design, scale)
    for name, mse in in_original_units[kind].items():
        assert np.all(np.isfinite(mse)) and np.all(mse > 0), name
        np.testing.assert_allclose(scaled[name] / scale**2, mse, rtol=1e-6, atol=0, err_msg=name)
