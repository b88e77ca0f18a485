import numpy as np
import pytest

import jax
import jax.numpy as jnp

from orvo_sae.kernels import estimate_mse_prasad_rao, fit_fay_herriot_reml
from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh

BETA = np.array([1.0, 0.5])


@pytest.fixture(scope="module")
def design():
    rng = np.random.default_rng(10)
    N = 40
    X = np.column_stack([np.ones(N), rng.normal(size=N)])
    D = rng.uniform(0.5, 1.5, size=N)
    return X, D


def _prasad_rao(X, D, sigma_u2):
    beta_cov = np.linalg.inv(X.T @ (X / (sigma_u2 + D)[:, None]))
    _, mse, _, g2, _ = estimate_mse_prasad_rao(X, X @ BETA, D, BETA, sigma_u2, beta_cov, "REML")
    return mse, g2


def _boot(X, D, sigma_u, B, seed, batch_size=None):
    mse = mse_bootstrap_area_fh(
        jnp.array(X), jnp.array(D), jnp.array(BETA), sigma_u, "REML", B, jax.random.PRNGKey(seed),
        batch_size=batch_size, progress_bar=False,
    )
    return np.asarray(mse)


@pytest.fixture(scope="module")
def brute_force_mse_at_zero(design):
    """MSE of the REML EBLUP when sigma_u = 0, by direct simulation with fits started at log sigma_u = 0."""
    X, D = map(jnp.array, design)

    @jax.jit
    def one(key):
        y = X @ BETA + jax.random.normal(key, D.shape) * jnp.sqrt(D)
        params = fit_fay_herriot_reml(jnp.zeros(3), X, y, D).params
        s2 = jnp.exp(2 * params[-1])
        gamma = s2 / (s2 + D)
        pred = gamma * y + (1 - gamma) * (X @ params[:-1])
        return (pred - X @ BETA) ** 2

    return np.asarray(jax.vmap(one)(jax.random.split(jax.random.PRNGKey(99), 1000)).mean(axis=0))


def test_zero_sigma_u_refits_move_and_mse_does_not_collapse_to_g2(design, brute_force_mse_at_zero):
    X, D = design
    pr_mse, g2 = _prasad_rao(X, D, 0.0)
    boot = _boot(X, D, 0.0, 300, seed=1)
    # Replicates stuck at sigma_u* = e^-10 would give the regression error only (about g2).
    assert boot.mean() > 1.25 * g2.mean()
    # Averaged over areas, the bootstrap matches direct simulation of the same estimator
    # (squared errors share gamma* across areas, so the Monte Carlo error is several percent) ...
    assert boot.mean() == pytest.approx(brute_force_mse_at_zero.mean(), rel=0.2)
    # ... and stays below Prasad-Rao, whose g3 assumes an interior sigma_u and overstates it at 0.
    assert g2.mean() < boot.mean() < pr_mse.mean()


def test_bootstrap_mse_matches_prasad_rao_for_interior_sigma_u(design):
    X, D = design
    pr_mse, _ = _prasad_rao(X, D, 1.0)
    boot = _boot(X, D, 1.0, 400, seed=2)
    assert boot.mean() == pytest.approx(pr_mse.mean(), rel=0.1)
    np.testing.assert_allclose(boot, pr_mse, rtol=0.35)


def test_results_do_not_depend_on_batch_size(design):
    X, D = design
    whole = _boot(X, D, 0.7, 100, seed=3)
    batched = _boot(X, D, 0.7, 100, seed=3, batch_size=50)
    np.testing.assert_allclose(batched, whole, rtol=1e-9)


def _boot_with(design, method="REML", B=20):
    X, D = design
    return mse_bootstrap_area_fh(
        jnp.array(X), jnp.array(D), jnp.array(BETA), 0.7, method, B, jax.random.PRNGKey(5),
        progress_bar=False,
    )


def test_method_is_matched_like_the_public_options(design):
    reml = np.asarray(_boot_with(design, "REML"))
    np.testing.assert_array_equal(np.asarray(_boot_with(design, " reml ")), reml)
    # "ML" and "FH" refit by ML, which is a different estimator.
    ml = np.asarray(_boot_with(design, "ML"))
    np.testing.assert_array_equal(np.asarray(_boot_with(design, "fh")), ml)
    assert not np.allclose(ml, reml, rtol=1e-6)


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(method="bayes"), "method='bayes' is not recognised"),
        (dict(B=0), "B=0 must be an integer of at least 1"),
        (dict(B=-3), "B=-3 must be an integer of at least 1"),
        (dict(B=2.5), "B=2.5 must be an integer of at least 1"),
        (dict(B=True), "B=True must be an integer of at least 1"),
    ],
)
def test_unknown_method_or_replicate_count_is_an_error(design, options, message):
    with pytest.raises(ValueError) as info:
        _boot_with(design, **options)
    assert str(info.value).startswith(message)


def _replicate_by_hand(X, D, sigma_u, u_key, e_key):
    """One replicate from the two halves of its documented key: draws, REML refit, dense EBLUP."""
    N = X.shape[0]
    theta = X @ BETA + sigma_u * np.asarray(jax.random.normal(u_key, (N,)))
    y = theta + np.sqrt(D) * np.asarray(jax.random.normal(e_key, (N,)))
    # The refit starts at the fitted sigma_u (it lies above the flat region here).
    start = np.append(BETA, np.log(sigma_u))
    params = np.asarray(fit_fay_herriot_reml(jnp.asarray(start), jnp.asarray(X), jnp.asarray(y),
                                             jnp.asarray(D)).params)
    s2 = np.exp(2 * params[-1])
    pred = s2 / (s2 + D) * y + D / (s2 + D) * (X @ params[:-1])
    return (pred - theta) ** 2


@pytest.mark.parametrize("B, batch_size", [(1, None), (3, 2)])
def test_replicates_follow_the_documented_key_layout(design, B, batch_size):
    X, D = design
    keys = jax.random.split(jax.random.PRNGKey(11), B)
    by_hand = np.mean(
        [_replicate_by_hand(X, D, 0.7, *jax.random.split(keys[r])) for r in range(B)], axis=0
    )
    mse = mse_bootstrap_area_fh(
        jnp.array(X), jnp.array(D), jnp.array(BETA), 0.7, "REML", B, jax.random.PRNGKey(11),
        batch_size=batch_size, progress_bar=False,
    )
    np.testing.assert_allclose(np.asarray(mse), by_hand, rtol=1e-9)


@pytest.mark.parametrize("method", ["REML", "ML"])
@pytest.mark.parametrize("c", [0.1, 40.0, 1e3])
def test_bootstrap_is_equivariant_under_a_change_of_units(design, method, c):
    # Not for much smaller units: the refits clip log sigma_u at -10 in absolute terms,
    # which there is no longer far below the sampling spread (the model itself hands
    # the bootstrap data scaled to unit spread).
    X, D = design
    args = dict(method=method, B=30, rng_key=jax.random.PRNGKey(4), progress_bar=False)
    base = mse_bootstrap_area_fh(jnp.array(X), jnp.array(D), jnp.array(BETA), 0.7, **args)
    scaled = mse_bootstrap_area_fh(
        jnp.array(X), jnp.array(D * c**2), jnp.array(BETA * c), 0.7 * c, **args
    )
    np.testing.assert_allclose(np.asarray(scaled), c**2 * np.asarray(base), rtol=1e-6)
