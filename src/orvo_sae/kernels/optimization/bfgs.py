"""BFGS with restarts: the one optimiser loop of the model fitters.

A run is JAX's BFGS from the last point; a new run starts while the gradient of the
(per-observation) loss is not small and runs are left. A fit succeeds when its last
run converged or the gradient at the point it returns is small. The loop is traced
(`jax.lax.while_loop`, nothing read back to the host), so a fit stays one compiled
program and, under `jax.vmap`, each replicate restarts only while its own gradient
is not small.
"""

from typing import NamedTuple

import jax
import jax.numpy as jnp
from jax.scipy.optimize import minimize


class RestartedBfgs(NamedTuple):
    """Where the runs ended: the point `x`, the last run's integer `status`, the
    Euclidean norm of the gradient at `x` and the boolean `success`."""

    x: jax.Array
    status: jax.Array
    grad_norm: jax.Array
    success: jax.Array


def bfgs_with_restarts(loss, x0, args, *, tol, max_iter, max_runs, grad_atol):
    """Minimise `loss(x, *args)` from `x0` by at most `max_runs` BFGS runs.

    `tol` is each run's gradient bound and `max_iter` its iteration limit (host
    numbers). The restart and success bound is `grad_atol`, but never tighter than
    `tol`: a run stops at a gradient below `tol` by itself, so a restart from a point
    the optimiser already calls converged would not move it.
    """
    grad_bound = max(tol, grad_atol)

    def _run(x):
        # JAX's BFGS ignores `tol`; its own stopping rule is the gradient bound `gtol`.
        return minimize(loss, x, method="BFGS", tol=tol, options={"maxiter": max_iter, "gtol": tol}, args=args)

    # The first run is the loop's first pass (k = 0), so the optimiser, the largest
    # part of the program, is traced once; the gradient at a run's end is the
    # optimiser's own last gradient, carried in the state.
    def _more_runs(state):
        _, k, grad_norm, _, _ = state
        # A non-finite norm fails the test, so a broken fit spends all its runs.
        return (k == 0) | (~(grad_norm < grad_bound) & (k < max_runs))

    def _next_run(state):
        x, k, _, _, _ = state
        r = _run(x)
        return r.x, k + 1, jnp.linalg.norm(r.jac), r.success, r.status

    before_first_run = (
        x0,
        jnp.asarray(0),
        jnp.asarray(jnp.inf, dtype=x0.dtype),
        jnp.asarray(False),
        jnp.asarray(0),
    )
    x, _, grad_norm, run_success, status = jax.lax.while_loop(_more_runs, _next_run, before_first_run)
    return RestartedBfgs(x, status, grad_norm, jnp.logical_or(run_success, grad_norm < grad_bound))
