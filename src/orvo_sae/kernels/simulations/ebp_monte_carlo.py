"""Monte Carlo EBP of Molina and Rao on padded per-area populations.

For y*ᵢⱼ = xᵢⱼ'β + uᵢ + eᵢⱼ on the transformed scale, each draw simulates a census
with uᵢ ~ N(ûᵢ, σᵤ²(1 − γᵢ)) and eᵢⱼ ~ N(0, σₑ²), back-transforms it and evaluates
the indicators; the EBP is the average over draws. Simulation in float32,
averages in float64.
"""

from functools import partial

import jax
import jax.numpy as jnp

from ..transformations.boxcox import inverse_transform

# Bytes of simulated census cells one batch of draws may hold.
_SIM_BYTES_BUDGET = 67108864


# Indicators: fn(y, mask, N_i, threshold) -> one value per area (row). Padding
# cells may hold any finite value; they never reach a result.


def _masked_mean(q, mask, N_i):
    # The floor turns an empty area into 0.0 instead of 0/0.
    return jnp.sum(q * mask, axis=1) / jnp.maximum(N_i, 1.0)


def _sorted_real_values(y, mask):
    # Padding sorts behind the real values, which then hold ranks 1 .. N_i.
    return jnp.sort(jnp.where(mask > 0, y, jnp.inf), axis=1)


def _ranked_real_values(y, mask, N_i):
    """Ranks 1 .. max_N and the ascending real values, padding ranks set to 0.0."""
    y_sorted = _sorted_real_values(y, mask)
    # float32 ranks are exact up to 2**24 units per area.
    ranks = jnp.arange(1, y.shape[1] + 1, dtype=jnp.float32)
    valid_rank_mask = ranks[None, :] <= N_i[:, None]
    return ranks, jnp.where(valid_rank_mask, y_sorted, 0.0)


def calc_mean(y, mask, N_i, threshold=None):
    return _masked_mean(y, mask, N_i)


def calc_headcount(y, mask, N_i, threshold):
    # Strict: a unit exactly on the poverty line is not poor.
    is_poor = y < threshold
    return _masked_mean(is_poor, mask, N_i)


def calc_poverty_gap(y, mask, N_i, threshold):
    # No upper clip: a negative outcome has a gap above 1.
    gap = jnp.clip(1.0 - y / threshold, 0.0)
    return _masked_mean(gap, mask, N_i)


def calc_poverty_severity(y, mask, N_i, threshold):
    gap = jnp.clip(1.0 - y / threshold, 0.0)
    return _masked_mean(gap * gap, mask, N_i)


def calc_median(y, mask, N_i, threshold=None):
    y_sorted = _sorted_real_values(y, mask)
    n = jnp.maximum(N_i, 1.0).astype(jnp.int32)
    lo = jnp.take_along_axis(y_sorted, ((n - 1) // 2)[:, None], axis=1)[:, 0]
    hi = jnp.take_along_axis(y_sorted, (n // 2)[:, None], axis=1)[:, 0]
    return jnp.where(N_i > 0, 0.5 * (lo + hi), 0.0)


def calc_gini(y, mask, N_i, threshold=None):
    ranks, y_s = _ranked_real_values(y, mask, N_i)
    numerator = 2.0 * jnp.sum(ranks * y_s, axis=1)
    denominator = N_i * jnp.sum(y_s, axis=1)
    # G = 2·Σ r·y(r) / (N·Σ y) − (N + 1)/N; undefined for a non-positive total.
    return jnp.where(
        denominator > 1e-10, numerator / denominator - (N_i + 1.0) / N_i, 0.0
    )


def calc_qsr(y, mask, N_i, threshold=None):
    ranks, y_s = _ranked_real_values(y, mask, N_i)
    # Each group holds exactly a fifth of the units: whole units by rank, then the
    # unit on the boundary with the fraction that completes N/5 (values 1..7:
    # bottom 1 + 0.4·2, top 7 + 0.4·6). Weights past rank N_i meet y_s = 0.0.
    fifth = (N_i / 5.0)[:, None]
    r = ranks[None, :]
    w_bot = jnp.clip(fifth - (r - 1.0), 0.0, 1.0)
    w_top = jnp.clip(fifth - (N_i[:, None] - r), 0.0, 1.0)
    sum_bot = jnp.sum(w_bot * y_s, axis=1)
    sum_top = jnp.sum(w_top * y_s, axis=1)
    # Fewer than 5 units hold no whole quintile, and a non-positive bottom share
    # leaves the ratio undefined.
    return jnp.where((N_i >= 5.0) & (sum_bot > 1e-06), sum_top / sum_bot, 0.0)


def _mc_batch_size(n_areas, max_N, n_mc):
    per_draw = max(n_areas * max_N * 4, 1)
    return int(min(n_mc, max(1, _SIM_BYTES_BUDGET // per_draw)))


def _generate_synthetic_population(
    k1_areas,
    k2_areas,
    X_pop_padded,
    beta,
    u_eblup,
    sigma_u_cond,
    sigma_e,
    lmbda,
    shift,
    max_N,
    transformation,
):
    def generate_area(k_u, k_e, X_i, u_i, u_cond_scale):
        u_sim = u_i + jax.random.normal(k_u, dtype=X_i.dtype) * u_cond_scale
        # One 1-D draw over the whole padded row: with JAX's default
        # (partitionable) threefry its first N_i values do not depend on the
        # row width, which keeps buckets of different widths consistent.
        e_sim = jax.random.normal(k_e, (max_N,), dtype=X_i.dtype) * sigma_e
        term_fixed = X_i @ beta
        y_star = term_fixed + u_sim + e_sim
        y_trans = inverse_transform(y_star, lmbda, transformation)
        y_out = y_trans - shift
        # Overflow of the back-transform in float32 and NaN from a non-positive
        # Box-Cox base count as 0.0 rather than poisoning the indicators.
        return jnp.where(jnp.isfinite(y_out), y_out, 0.0)

    return jax.vmap(generate_area)(
        k1_areas, k2_areas, X_pop_padded, u_eblup, sigma_u_cond
    )


@partial(
    jax.jit,
    static_argnames=("n_mc", "indicator_fns", "transformation", "n_areas_total"),
)
def simulate_ebp_padded(
    rng_key,
    n_mc,
    X_pop_padded,
    mask_pop,
    beta,
    u_eblup,
    gamma,
    sigma_u,
    sigma_e,
    lmbda,
    shift,
    threshold,
    indicator_fns,
    transformation="boxcox",
    area_idx=None,
    n_areas_total=None,
):
    """Average of each indicator over ``n_mc`` simulated censuses, per area.

    Draw d uses row d of split(rng_key, n_mc); per draw, area keys are split
    over ``n_areas_total`` and taken at ``area_idx``, so an area's numbers depend
    only on the key, the draw and its global index. Returns one float64 array
    of shape (n_areas,) per entry of ``indicator_fns``.
    """
    if n_mc < 1:
        # An average over no draws would be NaN for every area.
        raise ValueError(f"n_mc must be at least 1, got {n_mc}")
    if jnp.issubdtype(rng_key.dtype, jax.dtypes.prng_key):
        rng_key = jax.random.key_data(rng_key)

    n_areas, max_N, _ = X_pop_padded.shape
    f32 = jnp.float32
    # With 64-bit mode on, anything not cast here would silently promote the
    # whole simulation to float64 and double its memory.
    X_pop_padded = jnp.asarray(X_pop_padded, f32)
    mask_pop = jnp.asarray(mask_pop, f32)
    beta = jnp.asarray(beta, f32)
    u_eblup = jnp.asarray(u_eblup, f32)
    gamma = jnp.asarray(gamma, f32)
    sigma_u = jnp.asarray(sigma_u, f32)
    sigma_e = jnp.asarray(sigma_e, f32)
    lmbda = jnp.asarray(lmbda, f32)
    shift = jnp.asarray(shift, f32)
    threshold = jnp.asarray(threshold, f32)
    # float64 in the package's 64-bit mode, without a truncation warning
    # when that mode is off.
    acc_dtype = jax.dtypes.canonicalize_dtype(jnp.float64)

    N_i = jnp.sum(mask_pop, axis=1)
    sigma_u_cond = jnp.sqrt(sigma_u**2 * (1.0 - gamma))

    keys = jax.random.split(rng_key, n_mc)
    n_split = n_areas if n_areas_total is None else n_areas_total

    def _area_keys(k):
        # Split over the global area count and pick by global index, so an
        # area's numbers never depend on which call or row it lands in.
        keys_all = jax.random.split(k, n_split)
        return keys_all if area_idx is None else keys_all[area_idx]

    def single_iteration(key):
        k1, k2 = jax.random.split(key, 2)
        y_sim = _generate_synthetic_population(
            _area_keys(k1),
            _area_keys(k2),
            X_pop_padded,
            beta,
            u_eblup,
            sigma_u_cond,
            sigma_e,
            lmbda,
            shift,
            max_N,
            transformation,
        )
        return tuple(fn(y_sim, mask_pop, N_i, threshold) for fn in indicator_fns)

    batch = _mc_batch_size(n_areas, max_N, n_mc)

    if batch >= n_mc:
        results_batch = jax.vmap(single_iteration)(keys)
        return tuple(jnp.mean(r.astype(acc_dtype), axis=0) for r in results_batch)

    n_batches = -(-n_mc // batch)
    pad = n_batches * batch - n_mc
    keys_padded = jnp.concatenate([keys, jnp.zeros((pad, 2), dtype=keys.dtype)], axis=0)
    is_real = (jnp.arange(n_batches * batch) < n_mc).reshape(n_batches, batch)
    keys_batched = keys_padded.reshape(n_batches, batch, 2)
    init = tuple(jnp.zeros(n_areas, dtype=acc_dtype) for _ in indicator_fns)

    def scan_step(carry, xs):
        batch_keys, batch_is_real = xs
        res = jax.vmap(single_iteration)(batch_keys)
        # Selected, not multiplied by a 0 weight: a non-finite result of a
        # padding draw (NaN·0 = NaN) must not reach the real sums.
        sums = tuple(
            jnp.sum(jnp.where(batch_is_real[:, None], r.astype(acc_dtype), 0.0), axis=0)
            for r in res
        )
        return tuple(c + s for c, s in zip(carry, sums)), None

    totals, _ = jax.lax.scan(scan_step, init, (keys_batched, is_real))
    return tuple(t / n_mc for t in totals)
