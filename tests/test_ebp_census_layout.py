"""The census as the EBP kernels read it: unit rows, each area one run of them, with
x'β formed in the kernel. A skewed census gives the very numbers of its padded
layout, in the point estimates and in the bootstrap, and the batch's temporaries
stay within the budget without any padded census."""

import numpy as np
import pytest

import jax
import jax.numpy as jnp

from orvo_sae.kernels.mse import bootstrap_unit as bu
from orvo_sae.kernels.simulations import native
from orvo_sae.kernels.simulations.ebp_monte_carlo import (
    _SIM_BYTES_BUDGET,
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    simulate_census,
    simulate_ebp_padded,
)

ALL_SEVEN = (calc_mean, calc_median, calc_headcount, calc_poverty_gap, calc_poverty_severity, calc_gini, calc_qsr)
SIZES = np.array([3000, 5, 40, 700, 1, 120, 60, 9])  # one large area among small ones
BETA = np.array([1.2, 0.3, -0.2, 0.1])  # intercept first


def own_mean(y, mask, N_i, threshold):
    return jnp.sum(y * mask, axis=1) / N_i


@pytest.fixture(scope="module")
def skewed():
    """The same census as unit rows (covariates only) and as one padded block
    ([1, covariates] per unit, mask 1.0 on real units)."""
    rng = np.random.default_rng(23)
    X = rng.normal(size=(SIZES.sum(), len(BETA) - 1))
    offsets = np.concatenate([[0], np.cumsum(SIZES)])
    X_padded = np.zeros((len(SIZES), SIZES.max(), len(BETA)))
    mask = np.zeros((len(SIZES), SIZES.max()))
    for a, n in enumerate(SIZES):
        X_padded[a, :n, 0] = 1.0
        X_padded[a, :n, 1:] = X[offsets[a] : offsets[a + 1]]
        mask[a, :n] = 1.0
    rows = native.census_rows(
        jnp.asarray(X, jnp.float32), offsets[:-1], SIZES, np.arange(len(SIZES)), SIZES.max()
    )
    u = rng.normal(0.0, 0.2, len(SIZES))
    gamma = rng.uniform(0.0, 0.9, len(SIZES))
    return dict(rows=rows, X_padded=jnp.asarray(X_padded), mask=jnp.asarray(mask), u=u, gamma=gamma)


SIM = dict(sigma_u=0.3, sigma_e=0.5, lmbda=0.2, shift=0.5, threshold=2.5)


@pytest.mark.parametrize("fns", [ALL_SEVEN, (calc_mean, own_mean)], ids=["built-in", "own indicator"])
def test_census_rows_give_the_numbers_of_the_padded_layout(skewed, fns):
    key = jax.random.PRNGKey(31)
    args = (jnp.asarray(skewed["u"]), jnp.asarray(skewed["gamma"]), *SIM.values())
    rows = simulate_census(key, 25, skewed["rows"], jnp.asarray(BETA), *args, indicator_fns=fns)
    padded = simulate_ebp_padded(key, 25, skewed["X_padded"], skewed["mask"], jnp.asarray(BETA), *args,
                                 indicator_fns=fns)
    for k, fn in enumerate(fns):
        # Same units, same x'β bits (the intercept starts the sum a column of ones would).
        np.testing.assert_array_equal(np.asarray(rows[k]), np.asarray(padded[k]), err_msg=fn.__name__)
        # (The Gini of a one-unit area is 0 by definition.)
        assert np.all(np.asarray(rows[k])[SIZES >= 5] != 0.0), fn.__name__


def test_each_area_is_simulated_from_its_own_rows(skewed):
    # No unit error and γ = 1: every draw is x'β + û of the area's own units, exactly.
    rows, u = skewed["rows"], skewed["u"]
    mean, median = simulate_census(
        jax.random.PRNGKey(2), 3, rows, jnp.asarray(BETA), jnp.asarray(u), jnp.ones(len(SIZES)), 0.3, 0.0, 0.0, 0.0,
        2.5, indicator_fns=(calc_mean, calc_median), transformation="none",
    )
    X = np.asarray(rows.X, float)
    offsets = np.concatenate([[0], np.cumsum(SIZES)])
    for a in range(len(SIZES)):
        y = BETA[0] + X[offsets[a] : offsets[a + 1]] @ BETA[1:] + u[a]
        assert float(mean[a]) == pytest.approx(y.mean(), rel=1e-5, abs=1e-6), a
        assert float(median[a]) == pytest.approx(np.median(y), rel=1e-5, abs=1e-6), a


def test_size_groups_of_census_rows_give_the_numbers_of_one_call(skewed):
    key = jax.random.PRNGKey(5)
    whole = skewed["rows"]
    u, gamma = skewed["u"], skewed["gamma"]
    one = np.asarray(simulate_census(key, 12, whole, jnp.asarray(BETA), jnp.asarray(u), jnp.asarray(gamma),
                                     *SIM.values(), indicator_fns=ALL_SEVEN))
    combined = np.full_like(one, np.nan)
    for idx in (np.array([0, 3]), np.array([5, 6, 2]), np.array([7, 1, 4])):
        group = native.census_rows(whole.X, whole.start[idx], whole.count[idx], idx, SIZES[idx].max())
        out = simulate_census(key, 12, group, jnp.asarray(BETA), jnp.asarray(u[idx]), jnp.asarray(gamma[idx]),
                              *SIM.values(), indicator_fns=ALL_SEVEN)
        combined[:, idx] = np.asarray(out)
    np.testing.assert_array_equal(combined, one)


def _bootstrap(c, indicators, rows=False):
    """The bootstrap MSE with a sample of the leading units of each area (skewed as
    the census is), over census rows or over the padded layout."""
    smp_n = np.maximum(1, SIZES // 20)
    X_smp = np.zeros((len(SIZES), smp_n.max(), len(BETA)))
    mask_smp = np.zeros((len(SIZES), smp_n.max()))
    for a, n in enumerate(smp_n):
        X_smp[a, :n] = np.asarray(c["X_padded"][a, :n])
        mask_smp[a, :n] = 1.0
    key, smp_idx = jax.random.PRNGKey(8), jnp.arange(len(SIZES))
    tail = (jnp.asarray(BETA), 0.3, 0.5, 0.2, 0.5, 2.5, indicators)
    if rows:
        sample = bu.sample_rows(X_smp, mask_smp, smp_idx)
        out, _ = bu.mse_bootstrap_ebp_census(key, 6, 10, sample, (c["rows"],), *tail, progress_bar=False)
    else:
        out = bu.mse_bootstrap_ebp(key, 6, 10, jnp.asarray(X_smp), jnp.asarray(mask_smp), c["X_padded"], c["mask"],
                                   smp_idx, *tail, progress_bar=False)
    return {name: np.asarray(mse) for name, mse in out.items()}


def test_bootstrap_over_census_rows_gives_the_mse_of_the_padded_layout(skewed):
    names = ["Mean", "Median", "Poverty Headcount", "Gini Coefficient"]
    rows = _bootstrap(skewed, names, rows=True)
    padded = _bootstrap(skewed, names)
    assert list(rows) == names
    for name in names:
        np.testing.assert_array_equal(rows[name], padded[name], err_msg=name)
        assert np.all(rows[name][SIZES >= 5] > 0), name


def test_an_area_outside_the_census_rows_is_refused(skewed):
    rows = skewed["rows"]
    beyond = native.census_rows(rows.X, jnp.array([0, SIZES.sum() - 3]), jnp.array([5, 5]), jnp.arange(2), 5)
    with pytest.raises(Exception, match="outside the census"):
        jax.block_until_ready(
            simulate_census(jax.random.PRNGKey(0), 2, beyond, jnp.asarray(BETA), jnp.zeros(2), jnp.zeros(2),
                            *SIM.values(), indicator_fns=(calc_mean,))
        )


def test_bootstrap_batch_over_census_rows_holds_its_temporaries_within_the_budget():
    """With the sample and the census as unit rows nothing in the compiled batch grows
    with the largest area: its temporaries, as XLA reports them, stay within what the
    batch size counted, itself within the 64 MiB budget."""
    rng = np.random.default_rng(1)
    n_smp, max_n, p, n_mc = 400, 120, 6, 30
    sizes = np.full(500, 40)
    sizes[0] = 200_000  # a capital city
    fns = (calc_mean, calc_median, calc_gini, calc_qsr)
    sample = bu.sample_rows(rng.normal(size=(n_smp, max_n, p)), np.ones((n_smp, max_n)), np.arange(n_smp))
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    rows = native.census_rows(jnp.zeros((sizes.sum(), p - 1), jnp.float32), offsets[:-1], sizes,
                              np.arange(sizes.size), sizes.max())
    batch = bu._ebp_batch_size(1000, n_smp, max_n, p, sizes.size, len(fns), n_mc)
    per_rep = bu._ebp_bytes_per_replicate(n_smp, max_n, p, sizes.size, len(fns), n_mc)
    assert 1 < batch < bu._BOOTSTRAP_BATCH_CAP and batch * per_rep <= bu._BOOTSTRAP_BYTES_BUDGET
    compiled = bu._run_bootstrap_ebp_batch.lower(
        jnp.zeros((batch, 3, 2), jnp.uint32), sample, bu._row_design_stats(sample, n_smp), jnp.ones(p), bu.VarianceComponents(0.5, 0.3),
        bu.Transformation("boxcox", 0.2, 0.0), 3.0, (rows,), (rows,),
        n_mc=n_mc, indicator_fns=fns, n_pop=sizes.size, sim_bytes_budget=_SIM_BYTES_BUDGET,
    ).compile()
    assert compiled.memory_analysis().temp_size_in_bytes <= batch * per_rep
