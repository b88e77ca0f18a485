"""The fitters' one optimiser loop: BFGS runs from the last point while the gradient
is not small, and one success rule."""

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import orvo_sae.kernels.optimization.bfgs as bfgs  # noqa: E402
from orvo_sae.kernels.optimization.bfgs import bfgs_with_restarts  # noqa: E402
from orvo_sae.kernels.optimization.fh import fit_fay_herriot_reml  # noqa: E402
from orvo_sae.kernels.optimization.lmm import fit_lmm_reml  # noqa: E402


def bowl(x, scale):
    # A narrow quadratic valley: one BFGS iteration from the identity never ends it.
    return scale * (0.5 * (x[0] - 1.0) ** 2 + 50.0 * (x[1] - 1.0) ** 2)


@pytest.fixture
def runs(monkeypatch):
    """Count the optimiser's runs: eager, so that every run reaches the host."""
    counted = []
    real = bfgs.minimize

    def counting(*args, **kwargs):
        result = real(*args, **kwargs)
        counted.append(int(result.nit))
        return result

    monkeypatch.setattr(bfgs, "minimize", counting)
    with jax.disable_jit():
        yield counted


def _loop(x0, max_iter, tol=1e-4, max_runs=4):
    return bfgs_with_restarts(bowl, jnp.asarray(x0, float), (1.0,), tol=tol, max_iter=max_iter, max_runs=max_runs,
                              grad_atol=1e-3)


def test_a_first_run_that_converges_is_not_restarted(runs):
    res = _loop([-3.0, 2.0], max_iter=200)
    assert len(runs) == 1
    assert bool(res.success) and int(res.status) == 0
    np.testing.assert_allclose(res.x, [1.0, 1.0], atol=1e-4)
    assert float(res.grad_norm) < 1e-3


def test_runs_continue_from_the_last_point_until_the_limit(runs):
    # One iteration per run does not reach the optimum: every run is spent, and
    # the result is the last run's point, status and failure.
    res = _loop([-3.0, 2.0], max_iter=1, max_runs=4)
    assert runs == [1, 1, 1, 1]
    assert not bool(res.success) and int(res.status) == 1
    assert float(res.grad_norm) >= 1e-3


def test_restarts_stop_once_the_gradient_is_small(runs):
    res = _loop([-3.0, 2.0], max_iter=2, max_runs=50)
    assert 1 < len(runs) < 50
    assert bool(res.success)
    assert float(res.grad_norm) < 1e-3


def test_a_loose_tol_is_the_bound_of_restarts_and_success(runs):
    # A run stops below its own `tol`; a restart there could not move the point.
    res = _loop([-3.0, 2.0], max_iter=200, tol=0.5)
    assert len(runs) == 1
    assert bool(res.success)
    assert 1e-3 <= float(res.grad_norm) < 0.5


def test_a_non_finite_gradient_spends_every_run(runs):
    res = bfgs_with_restarts(lambda x: jnp.sum(x**2) * jnp.nan, jnp.ones(2), (), tol=1e-4, max_iter=5,
                             max_runs=3, grad_atol=1e-3)
    assert len(runs) == 3
    assert not bool(res.success)


def test_fay_herriot_fit_allows_five_restarts_and_the_nested_error_fit_five_runs(runs):
    # One iteration per run never meets the gradient bound on these data.
    rng = np.random.default_rng(2)
    m = 30
    X = np.column_stack([np.ones(m), rng.normal(size=m)])
    D = rng.uniform(0.5, 2.0, m)
    y = X @ [1.0, 2.0] + rng.normal(0, 1.5, m) + rng.normal(0, np.sqrt(D))
    fit_fay_herriot_reml(jnp.array([0.0, 0.0, 3.0]), jnp.asarray(X), jnp.asarray(y), jnp.asarray(D), max_iter=1)
    assert len(runs) == 6

    runs.clear()
    area = np.repeat(np.arange(m), 4)
    Xu = np.column_stack([np.ones(area.size), rng.normal(size=area.size)])
    yu = Xu @ [1.0, 2.0] + rng.normal(0, 0.7, m)[area] + rng.normal(0, 1.0, area.size)
    fit_lmm_reml(jnp.array([2.0, -2.0]), jnp.asarray(Xu), jnp.asarray(yu), jnp.asarray(area), m, max_iter=1)
    assert len(runs) == 5
