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
from ...core.utils import (
    compiled_mean_over_replicates,
    mean_over_replicates,
    plain_call,
    runs_as_one_program,
)
from .. import fit_fay_herriot_ml, fit_fay_herriot_reml
from ..optimization.fh import fay_herriot_eblup

DEFAULT_PROGRESS_MSG = {"desc": "Bootstrap FH", "fallback": "Running bootstrap", "print_every": 5}
# The moment estimator "FH" has no fitter of its own: its replicates refit by ML.
_REFIT_METHODS = {**METHOD, "fh": "ML"}
# One key per replicate, split inside the replicate into the keys of u* and e*.
_KEYS_PER_REP = 1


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

    Returns the squared errors (batch, N) of every replicate, for the shared batch
    loop to add up. `keys` (batch, 1, 2): one key per replicate, split into the key
    of u* and the key of e*.
    """
    N = X.shape[0]
    mu_hat = X @ beta_hat
    sqrt_D = jnp.sqrt(D)
    init_params = jnp.concatenate([beta_hat, _refit_start_log_sigma(sigma_u, D)[None]])
    fit = fit_fay_herriot_reml if method == "REML" else fit_fay_herriot_ml

    def bootstrap_step(replicate_keys):
        u_key, e_key = jax.random.split(replicate_keys[0])
        theta_star = mu_hat + jax.random.normal(u_key, (N,)) * sigma_u
        y_star = theta_star + jax.random.normal(e_key, (N,)) * sqrt_D
        params = fit(init_params, X, y_star, D).params
        sigma_u2_star = jnp.exp(2 * jnp.clip(params[-1], -10, 10))
        pred_star, _ = fay_herriot_eblup(y_star, D, X @ params[:-1], sigma_u2_star)
        return (pred_star - theta_star) ** 2

    return jax.vmap(bootstrap_step)(keys)


@partial(jax.jit, static_argnames=("method", "batch_size"))
def _bootstrap_fh_program(rng_key, B, X, D, beta_hat, sigma_u, *, method, batch_size):
    """The whole bootstrap, key splitting and mean included, as one compiled program;
    `B` is traced, so the program of a batch size serves every replicate count."""

    def batch_fn(batch_keys):
        return _run_bootstrap_fh_batch(batch_keys, X, D, beta_hat, sigma_u, method)

    return compiled_mean_over_replicates(
        batch_fn, rng_key, B, batch_size, (X.shape[0],), keys_per_rep=_KEYS_PER_REP
    )


def mse_bootstrap_area_fh(
    X, D, beta_hat, sigma_u, method, B, rng_key, batch_size=None, progress_bar=True, run_program=plain_call
):
    """Parametric-bootstrap MSE of the Fay-Herriot EBLUP, (N,), in the units of y².

    `sigma_u` is the fitted standard deviation of the area effect; `method`
    "REML" refits by REML, "ML" and "FH" by ML (matched like the public
    options). Replicates run `batch_size` at a time (default min(B, 100)) in one
    compiled, vectorised call per batch, the last batch padded to full size.
    Without a progress bar the whole bootstrap is one compiled program, run as
    `run_program(program, *arrays, **static)` (the models keep it across processes).

    Key layout: `rng_key` is split once into B keys; replicate r splits key r
    into the key of its area effects u* and the key of its sampling errors e*,
    so a replicate's numbers do not depend on the batch size.
    """
    method = normalize(method, _REFIT_METHODS, "method")
    if isinstance(B, bool) or not isinstance(B, numbers.Integral) or B < 1:
        raise ValueError(f"B={B!r} must be an integer of at least 1 (the number of replicates)")
    if batch_size is None:
        batch_size = max(1, min(B, 100))
    if runs_as_one_program(progress_bar):
        return run_program(
            _bootstrap_fh_program, rng_key, np.int64(B), X, D, beta_hat, sigma_u,
            method=method, batch_size=int(batch_size),
        )

    def batch_fn(batch_keys):
        return _run_bootstrap_fh_batch(batch_keys, X, D, beta_hat, sigma_u, method)

    return mean_over_replicates(
        batch_fn,
        rng_key,
        B,
        batch_size,
        (X.shape[0],),
        progress_bar,
        keys_per_rep=_KEYS_PER_REP,
        msg=DEFAULT_PROGRESS_MSG,
    )
