"""Without a progress bar a bootstrap runs as one compiled program (batches in a loop of
the program, each making its own keys); it gives the numbers of the batch loop that
reports progress, padding replicates of the last batch dropped alike."""

import jax
import numpy as np
import pytest

from orvo_sae.core.utils import (
    _batch_keys,
    compiled_mean_over_replicates,
    mean_over_replicates,
    _replicate_keys,
)
from orvo_sae.kernels.mse.bootstrap_area import mse_bootstrap_area_fh
from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_bhf


def _area_case():
    rng = np.random.default_rng(3)
    X = np.column_stack([np.ones(15), rng.normal(size=15)])
    D = rng.uniform(0.3, 1.2, 15)
    return dict(X=X, D=D, beta_hat=np.array([1.0, 0.5]), sigma_u=0.8, method="REML")


def _unit_case(N_i):
    rng = np.random.default_rng(4)
    n_i = np.array([3, 5, 2, 4, 6, 3])
    max_n = n_i.max()
    X = np.zeros((6, max_n, 2))
    mask = np.zeros((6, max_n))
    for a, n in enumerate(n_i):
        X[a, :n, 0] = 1.0
        X[a, :n, 1] = rng.normal(size=n)
        mask[a, :n] = 1.0
    X_pop_means = np.column_stack([np.ones(8), rng.normal(size=8)])
    return dict(
        X_smp_padded=X, mask_smp=mask, X_pop_means=X_pop_means, N_i=N_i,
        smp_area_idx_in_pop=np.array([0, 1, 2, 4, 5, 7]), beta_hat=np.array([2.0, -0.7]),
        sigma_u=0.6, sigma_e=1.1,
    )


@pytest.mark.parametrize("B, batch_size", [(23, 10), (20, 10), (7, None)])
def test_area_bootstrap_program_matches_the_batch_loop(B, batch_size, capsys):
    case, key = _area_case(), jax.random.PRNGKey(11)
    program = mse_bootstrap_area_fh(**case, B=B, rng_key=key, batch_size=batch_size, progress_bar=False)
    loop = mse_bootstrap_area_fh(**case, B=B, rng_key=key, batch_size=batch_size, progress_bar=True)
    np.testing.assert_allclose(program, loop, rtol=1e-12)


@pytest.mark.parametrize("N_i", [np.ones(8), np.full(8, 40.0)], ids=["infinite", "finite"])
@pytest.mark.parametrize("n_reps, batch_size", [(23, 10), (12, None)])
def test_unit_bootstrap_program_matches_the_batch_loop(N_i, n_reps, batch_size, capsys):
    case, key = _unit_case(N_i), jax.random.PRNGKey(5)
    program = mse_bootstrap_bhf(key, n_reps, **case, batch_size=batch_size, progress_bar=False)
    loop = mse_bootstrap_bhf(key, n_reps, **case, batch_size=batch_size, progress_bar=True)
    np.testing.assert_allclose(program, loop, rtol=1e-12)


def test_compiled_mean_drops_padding_replicates_even_when_not_finite():
    def batch_fn(batch_keys):
        real = jax.numpy.any(batch_keys != 0, axis=(1, 2))
        # Zero keys give NaN: a masking product would turn the whole sum into NaN.
        return jax.numpy.where(real[:, None], 2.0, jax.numpy.nan) * jax.numpy.ones((batch_keys.shape[0], 4))

    key = jax.random.PRNGKey(0)
    compiled = jax.jit(
        lambda k: compiled_mean_over_replicates(batch_fn, k, 5, 2, (4,))
    )(key)
    np.testing.assert_array_equal(compiled, np.full(4, 2.0))
    np.testing.assert_array_equal(compiled, mean_over_replicates(batch_fn, key, 5, 2, (4,), False))


def test_both_loops_sum_counts_of_the_real_replicates_beside_the_mean():
    def batch_fn(batch_keys):
        real = jax.numpy.any(batch_keys != 0, axis=(1, 2))
        ones = jax.numpy.ones((batch_keys.shape[0], 4))
        # A count of 1, 2 and 0 per replicate and area; a padding replicate's is NaN.
        counts = jax.numpy.where(real[:, None], jax.numpy.array([1.0, 2.0, 0.0]), jax.numpy.nan)
        return 2.0 * ones, counts

    key = jax.random.PRNGKey(0)
    compiled = jax.jit(lambda k: compiled_mean_over_replicates(batch_fn, k, 5, 2, (4,), count_shape=(3,)))(key)
    loop = mean_over_replicates(batch_fn, key, 5, 2, (4,), False, count_shape=(3,))
    for mean, counts in (compiled, loop):
        np.testing.assert_array_equal(mean, np.full(4, 2.0))
        # Summed, not averaged, over the five real replicates.
        np.testing.assert_array_equal(counts, [5.0, 10.0, 0.0])


@pytest.mark.parametrize("keys_per_rep", [1, 3])
@pytest.mark.parametrize("n_reps, batch_size", [(7, 3), (6, 3), (5, 10)])
def test_batch_keys_are_the_rows_of_one_split_of_all_keys(n_reps, batch_size, keys_per_rep):
    key = jax.random.PRNGKey(2024)
    expected, n_batches, _ = _replicate_keys(key, n_reps, batch_size, keys_per_rep)
    made = np.concatenate(
        [_batch_keys(key, b * batch_size, batch_size, n_reps, keys_per_rep) for b in range(n_batches)]
    )
    np.testing.assert_array_equal(made, expected)


@pytest.fixture
def split_keys_not_partitionable():
    jax.config.update("jax_threefry_partitionable", False)
    try:
        yield
    finally:
        jax.config.update("jax_threefry_partitionable", True)


def test_keys_that_are_not_partitionable_run_the_batch_loop(split_keys_not_partitionable, capsys):
    """Batches cannot make their own keys then: the split of all keys is the layout."""
    case, key = _unit_case(np.full(8, 40.0)), jax.random.PRNGKey(5)
    programs = []

    def run_program(fn, *args, **static):
        programs.append(fn)
        return fn(*args, **static)

    quiet = mse_bootstrap_bhf(key, 23, **case, batch_size=10, progress_bar=False, run_program=run_program)
    loop = mse_bootstrap_bhf(key, 23, **case, batch_size=10, progress_bar=True)
    assert programs == []
    np.testing.assert_allclose(quiet, loop, rtol=1e-12)
