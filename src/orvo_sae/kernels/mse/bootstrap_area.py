"""Parametric-bootstrap MSE of the Fay-Herriot EBLUP.

Each replicate draws theta* = X beta_hat + u*, y* = theta* + e* with
u* ~ N(0, sigma_u^2), e* ~ N(0, D), refits the model to y* and scores the
replicate EBLUP against theta*; the MSE is the mean squared error.
"""

import numbers
from functools import partial

import jax
import jax.numpy as jnp
import numpy as np

from ...core.options import METHOD, normalize
from ...core.utils import _progress_iterator
from .. import fit_fay_herriot_ml, fit_fay_herriot_reml

DEFAULT_PROGRESS_MSG = {"desc": "Bootstrap FH", "fallback": "Running bootstrap", "print_every": 5}
# The moment estimator "FH" has no fitter of its own: its replicates refit by ML.
_REFIT_METHODS = {**METHOD, "fh": "ML"}


def _refit_start_log_sigma(sigma_u, D):
    """Starting log sigma_u of every refit: the fitted value, kept inside the region where the loss moves.

    The fitters clip log sigma_u to [-10, 10], so the loss is flat beyond; and
    for sigma_u^2 far below the sampling variances its slope (of order
    sigma_u^2 / D) is under the optimiser's gradient tolerance. A start there
    would leave every replicate at its start and collapse the bootstrap MSE to
    the regression part. The floor puts sigma_u^2 at mean(D) / e^2.
    """
    log_sigma = jnp.log(jnp.maximum(sigma_u, 1e-10))
    floor = 0.5 * jnp.log(jnp.maximum(jnp.mean(D), 1e-10)) - 1.0
    return jnp.minimum(jnp.maximum(log_sigma, floor), 9.0)


@partial(jax.jit, static_argnames=("method",))
def _run_bootstrap_fh_batch(keys, X, D, beta_hat, sigma_u, method):
    """Runs a single batch of bootstrap simulations.

    Returns the SUM of squared errors for this batch (for accumulation).
    """
    N = X.shape[0]
    mu_hat = X @ beta_hat
    sqrt_D = jnp.sqrt(D)
    init_params = jnp.concatenate([beta_hat, _refit_start_log_sigma(sigma_u, D)[None]])
    fit = fit_fay_herriot_reml if method == "REML" else fit_fay_herriot_ml

    def bootstrap_step(key):
        k1, k2 = jax.random.split(key)
        u_star = jax.random.normal(k1, (N,)) * sigma_u
        e_star = jax.random.normal(k2, (N,)) * sqrt_D
        theta_star = mu_hat + u_star
        y_star = theta_star + e_star
        opt = fit(init_params, X, y_star, D)
        beta_star = opt.params[:-1]
        sigma_u_star = jnp.exp(jnp.clip(opt.params[-1], -10, 10))
        var_u_star = sigma_u_star**2
        gamma_star = var_u_star / (var_u_star + D)
        mu_star = X @ beta_star
        pred_star = gamma_star * y_star + (1.0 - gamma_star) * mu_star
        return (pred_star - theta_star) ** 2

    batch_errors = jax.vmap(bootstrap_step)(keys)
    return jnp.sum(batch_errors, axis=0)


def mse_bootstrap_area_fh(X, D, beta_hat, sigma_u, method, B, rng_key, batch_size=None, progress_bar=True):
    """Parametric Bootstrap MSE for Area-Level Models with Progress Bar.

    `sigma_u` is the fitted standard deviation of the area effect; `method`
    "REML" refits by REML, "ML" and "FH" by ML (matched like the public
    options). Returns the (N,) MSE.
    """
    method = normalize(method, _REFIT_METHODS, "method")
    if isinstance(B, bool) or not isinstance(B, numbers.Integral) or B < 1:
        raise ValueError(f"B={B!r} must be an integer of at least 1 (the number of replicates)")
    N = X.shape[0]
    if batch_size is None:
        batch_size = max(1, min(B, 100))
    keys = jax.random.split(rng_key, B)
    n_batches = int(np.ceil(B / batch_size))
    sum_sq_errors = jnp.zeros(N)

    iterator = _progress_iterator(
        n_batches=n_batches,
        batch_size=batch_size,
        n_reps=B,
        enabled=progress_bar,
        use_tqdm=True,
        msg=DEFAULT_PROGRESS_MSG,
    )
    for i in iterator:
        batch_idx = i * batch_size
        # The last batch holds only the remaining replicates (one more compiled shape).
        batch_keys = keys[batch_idx : batch_idx + batch_size]
        batch_sum = _run_bootstrap_fh_batch(batch_keys, X, D, beta_hat, sigma_u, method)
        batch_sum.block_until_ready()
        sum_sq_errors = sum_sq_errors + batch_sum

    mse_boot = sum_sq_errors / B
    return mse_boot
