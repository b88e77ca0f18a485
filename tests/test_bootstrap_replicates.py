"""One replicate of each unit-level bootstrap rebuilt by hand from its documented
key layout with the public kernels: the fitter (BFGS and Newton, not the batched
refit), the EBLUP predictor and the Monte Carlo simulation. With one replicate the
bootstrap MSE is that replicate's squared error, so every formula on its way (the
draws, the refit and its return to the outcome scale, the shrinkage factor, the
truth) must agree, not just agree on average."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from oracles import unit_design

from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf, mse_bootstrap_ebp
from orvo_sae.kernels.optimization.lmm import fit_lmm_reml
from orvo_sae.kernels.prediction import predict_unit_eblup
from orvo_sae.kernels.simulations import native
from orvo_sae.kernels.simulations.ebp_monte_carlo import calc_mean, calc_median, simulate_ebp_padded


@pytest.fixture(scope="module")
def design():
    # Sample sizes from 2 to 9: a shrinkage factor without its 1/n_i is far off.
    N = [40, 30, 24, 20, 18, 16, 12, 10, 9, 8, 7, 6]
    return unit_design(N=N, n=[9, 8, 7, 6, 5, 4, 3, 3, 2, 2], seed=31)


def _refit(d, y_units):
    """REML fit of the sampled units by the BFGS fitter, on the standardised outcome
    as the models fit it; (beta, sigma_u, sigma_e) on the outcome's own scale."""
    centre, scale = y_units.mean(), y_units.std()
    fit = fit_lmm_reml(
        jnp.array([-0.5, -0.5]), jnp.array(d.X_units), jnp.array((y_units - centre) / scale),
        jnp.array(d.area_units), len(d.n),
    )
    assert bool(fit.success)
    params = np.asarray(fit.params)
    beta = scale * params[:-2]
    beta[0] += centre
    sigma_e, sigma_u = scale * np.exp(params[-2:])
    return beta, sigma_u, sigma_e


def _units(d, padded):
    return padded[d.mask_smp > 0]


# ---------------------------------------------------------------------------
# BHF: rows 3r, 3r+1 of split(key, 3 n_reps) draw u* and the unit errors
# ---------------------------------------------------------------------------

BHF_BETA = np.array([120.0, 6.0])
BHF_SIGMA_U, BHF_SIGMA_E = 12.0, 10.0  # an outcome far from unit scale


def _bhf_replicate_by_hand(d, key, N_i):
    k_u, k_e, _ = jax.random.split(key, 3)
    n_pop, (n_s, max_n) = len(d.N), d.mask_smp.shape
    u = np.asarray(jax.random.normal(k_u, (n_pop,))) * BHF_SIGMA_U
    k_e_smp, k_e_rest = jax.random.split(k_e)
    e_smp = np.asarray(jax.random.normal(k_e_smp, (n_s, max_n))) * BHF_SIGMA_E
    y_units = _units(d, d.X_smp @ BHF_BETA + u[d.smp_idx, None] + e_smp)

    n_pop_i = np.zeros(n_pop)
    n_pop_i[d.smp_idx] = d.n
    e_bar_smp = np.zeros(n_pop)
    e_bar_smp[d.smp_idx] = (e_smp * d.mask_smp).sum(axis=1) / d.n
    rest = N_i - n_pop_i
    e_bar_rest = np.asarray(jax.random.normal(k_e_rest, (n_pop,))) * BHF_SIGMA_E / np.sqrt(np.maximum(rest, 1))
    truth = d.X_pop_means @ BHF_BETA + u
    if N_i.max() > 1:
        f = n_pop_i / N_i
        truth = truth + f * e_bar_smp + (1 - f) * np.where(rest > 0, e_bar_rest, 0.0)

    beta, sigma_u, sigma_e = _refit(d, y_units)
    # An optimum inside, where sigma_u is well determined (not the flat edge sigma_u -> 0).
    assert sigma_u > 0.3 * BHF_SIGMA_U
    u_hat, _ = predict_unit_eblup(
        jnp.array(d.X_units), jnp.array(y_units), jnp.array(beta), sigma_u, sigma_e, jnp.array(d.area_units),
        n_areas=n_pop,
    )
    return d.X_pop_means @ beta + np.asarray(u_hat) - truth


@pytest.mark.parametrize("population", ["finite", "infinite"])
def test_one_bhf_replicate_is_the_one_rebuilt_from_its_keys(design, population):
    d = design
    N_i = d.N if population == "finite" else np.ones_like(d.N)
    key = jax.random.PRNGKey(2024)
    mse = np.asarray(mse_bootstrap_bhf(
        key, 1, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop_means), jnp.array(N_i),
        jnp.array(d.smp_idx), jnp.array(BHF_BETA), BHF_SIGMA_U, BHF_SIGMA_E, progress_bar=False,
    ))
    error = _bhf_replicate_by_hand(d, key, N_i)
    # Both refits reach the REML optimum to ~1e-8 in sigma: the errors agree far
    # below the outcome's scale (a sigma_u off by its standardisation is not).
    np.testing.assert_allclose(np.sqrt(mse), np.abs(error), rtol=1e-7, atol=1e-7 * BHF_SIGMA_E)


# ---------------------------------------------------------------------------
# EBP: row 3r draws the census and its sample, row 3r+2 the Monte Carlo EBP
# ---------------------------------------------------------------------------

EBP_BETA = np.array([1.0, 0.4])
EBP_SIGMA_U, EBP_SIGMA_E = 0.3, 0.5
N_MC = 40


def _ebp_replicate_by_hand(d, key):
    k_pop, _, k_sim = jax.random.split(key, 3)
    n_pop, max_N = d.mask_pop.shape
    # The sample is the leading units of the sampled areas of the replicate's census.
    z, e = (np.asarray(a, float) for a in native.unit_normals(k_pop, jnp.arange(n_pop), max_N))
    census_log = d.X_pop @ EBP_BETA + EBP_SIGMA_U * z[:, None] + EBP_SIGMA_E * e
    max_n = d.mask_smp.shape[1]
    y_units = _units(d, census_log[d.smp_idx, :max_n])

    census = np.exp(census_log)
    truth = {
        "Mean": (census * d.mask_pop).sum(axis=1) / d.N,
        "Median": np.array([np.median(row[:k]) for row, k in zip(census, d.N.astype(int))]),
    }

    beta, sigma_u, sigma_e = _refit(d, y_units)
    assert sigma_u > 0.3 * EBP_SIGMA_U
    u_hat, gamma = predict_unit_eblup(
        jnp.array(d.X_units), jnp.array(y_units), jnp.array(beta), sigma_u, sigma_e, jnp.array(d.area_units),
        n_areas=n_pop,
    )
    estimates = simulate_ebp_padded(
        k_sim, N_MC, jnp.array(d.X_pop), jnp.array(d.mask_pop), jnp.array(beta), u_hat, gamma, sigma_u, sigma_e,
        0.0, 0.0, 2.0, indicator_fns=(calc_mean, calc_median), transformation="log",
    )
    return {name: np.asarray(est) - truth[name] for name, est in zip(truth, estimates)}


def test_one_ebp_replicate_is_the_one_rebuilt_from_its_keys(design):
    d = design
    key = jax.random.PRNGKey(77)
    mse = mse_bootstrap_ebp(
        key, 1, N_MC, jnp.array(d.X_smp), jnp.array(d.mask_smp), jnp.array(d.X_pop), jnp.array(d.mask_pop),
        jnp.array(d.smp_idx), jnp.array(EBP_BETA), EBP_SIGMA_U, EBP_SIGMA_E, 0.0, 0.0, 2.0, ["Mean", "Median"],
        progress_bar=False, transformation="log",
    )
    errors = _ebp_replicate_by_hand(d, key)
    assert list(mse) == list(errors)
    for name, error in errors.items():
        # The census is simulated in float32: its values carry ~1e-7 relative rounding.
        np.testing.assert_allclose(np.sqrt(np.asarray(mse[name])), np.abs(error), rtol=1e-5, atol=5e-6,
                                   err_msg=name)
