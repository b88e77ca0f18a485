"""Monte Carlo EBP of Molina and Rao on padded per-area populations.

For y*ᵢⱼ = xᵢⱼ'β + uᵢ + eᵢⱼ on the transformed scale, each draw simulates a census
with uᵢ ~ N(ûᵢ, σᵤ²(1 − γᵢ)) and eᵢⱼ ~ N(0, σₑ²), back-transforms it and evaluates
the indicators; the EBP is the average over draws. Simulation in float32,
averages in float64. The censuses come from the extension's kernels (`native`):
the built-in indicators never leave them; a caller's own indicator functions get
the censuses in batches of draws.
"""

from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp

from ...core.enumerations import INDICATORS
from ..optimization.lmm import VarianceComponents
from ..transformations.boxcox import TRANSFORMS, Transformation
from . import native

# Bytes of simulated census cells one batch of draws may hold. Read on the host when
# a simulation is called and handed to the compiled code as a static argument, so a
# new value takes effect on the next call.
_SIM_BYTES_BUDGET = 67108864


class PopulationBucket(NamedTuple):
    """Population areas of similar size, padded only to their own largest area.

    `idx` (A,) int: global population index of each row; `X` (A, W, p) design rows,
    an area's real units first; `mask` (A, W): 1.0 real unit, 0.0 padding.
    """

    idx: jax.Array
    X: jax.Array
    mask: jax.Array


# Indicators: fn(y, mask, N_i, threshold) -> one value per area (row). Padding
# cells may hold any finite value; they never reach a result. A real unit may be
# +inf, an outcome above every finite one.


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
    # An infinite outcome outside a group must not make its sum NaN (inf·0).
    sum_bot = jnp.sum(jnp.where(w_bot > 0.0, w_bot * y_s, 0.0), axis=1)
    sum_top = jnp.sum(jnp.where(w_top > 0.0, w_top * y_s, 0.0), axis=1)
    # Fewer than 5 units hold no whole quintile, and a non-positive bottom share
    # leaves the ratio undefined.
    return jnp.where((N_i >= 5.0) & (sum_bot > 1e-06), sum_top / sum_bot, 0.0)


def simulation_budget() -> int:
    """The per-batch memory budget of the simulation in bytes, read when a caller
    builds its programs (a static argument of them), never while tracing."""
    return _SIM_BYTES_BUDGET


def _mc_batch_size(n_areas, max_N, n_mc, budget=None):
    """Draws per batch: at most `n_mc`, and as many float32 censuses as fit `budget`
    bytes (the module's budget when None), at least one."""
    budget = _SIM_BYTES_BUDGET if budget is None else budget
    per_draw = max(n_areas * max_N * 4, 1)
    return int(min(n_mc, max(1, budget // per_draw)))


# The kernel's codes of the built-in indicators (native/ebp_kernel.cpp), from the
# indicator table.
_NATIVE_INDICATORS = {globals()[entry.function]: entry.code for entry in INDICATORS}


def _check_transformation(transformation):
    if transformation not in TRANSFORMS:
        raise ValueError(f"unknown transformation {transformation!r}; expected one of {TRANSFORMS}")


def average_indicators(draw_keys, census, indicator_fns, transformation, sim_bytes_budget):
    """Average over the censuses of `census` drawn with the keys `draw_keys`
    ((D, 2) uint32) of every function of `indicator_fns`: a tuple of (A,)
    float64 arrays in that order; and the kernel's count of each area's infinite
    outcomes over those censuses, (A,) float64 (see `native.indicator_means`).

    Built-in indicators are computed inside the kernel; any other function
    follows the indicator contract on float32 censuses made in batches of
    draws within `sim_bytes_budget` bytes (a host integer).
    """
    _check_transformation(transformation)
    acc_dtype = jax.dtypes.canonicalize_dtype(jnp.float64)
    native_fns = tuple(dict.fromkeys(fn for fn in indicator_fns if is_native_indicator(fn)))
    own_fns = tuple(dict.fromkeys(fn for fn in indicator_fns if not is_native_indicator(fn)))
    results = {}
    if own_fns:
        means, infinite = _own_indicator_means(draw_keys, census, own_fns, transformation, sim_bytes_budget)
        results.update(zip(own_fns, means))
    if native_fns or not own_fns:
        # The same censuses as a caller's own functions see: the same count.
        codes = [_NATIVE_INDICATORS[fn] for fn in native_fns]
        means, infinite = native.indicator_means(draw_keys, census, codes, transformation)
        results.update((fn, means[k]) for k, fn in enumerate(native_fns))
    return tuple(results[fn].astype(acc_dtype) for fn in indicator_fns), infinite.astype(acc_dtype)


def is_native_indicator(fn):
    try:
        return fn in _NATIVE_INDICATORS
    except TypeError:  # an unhashable callable is never one of ours
        return False


# The built-in indicators by their functions' names.
_NATIVE_BY_NAME = {fn.__name__: fn for fn in _NATIVE_INDICATORS}


def indicator_keys(indicator_fns):
    """The static form of `indicator_fns` for compiled programs: a built-in indicator
    by its function's name, which is the same in every process (so a program that
    uses only those can be kept across processes), a caller's function as it is."""
    return tuple(fn.__name__ if is_native_indicator(fn) else fn for fn in indicator_fns)


def indicator_functions(keys):
    """The functions of `indicator_keys`' result."""
    return tuple(_NATIVE_BY_NAME[key] if isinstance(key, str) else key for key in keys)


def _own_indicator_means(draw_keys, census, indicator_fns, transformation, sim_bytes_budget):
    """Caller-supplied indicators on materialised censuses, batch by batch, and the
    kernel's count of infinite outcomes over all of them.

    Full batches run in one scan and the remainder in one more call, so no
    draw is computed only to be thrown away.
    """
    n_draws = draw_keys.shape[0]
    n_areas, max_N = census.rows.start.shape[0], census.rows.width
    mask = native.rows_mask(census.rows)
    N_i = jnp.sum(mask, axis=1)
    threshold = census.params[3]
    acc_dtype = jax.dtypes.canonicalize_dtype(jnp.float64)
    batch = _mc_batch_size(n_areas, max_N, n_draws, sim_bytes_budget)

    def batch_sums(keys):
        y, infinite = native.populations(keys, census, transformation)
        values = jax.vmap(lambda y_d: tuple(fn(y_d, mask, N_i, threshold) for fn in indicator_fns))(y)
        return tuple(jnp.sum(v.astype(acc_dtype), axis=0) for v in values), infinite.astype(acc_dtype)

    def add(totals, sums):
        return jax.tree.map(jnp.add, totals, sums)

    n_full = n_draws // batch
    totals = (tuple(jnp.zeros(n_areas, acc_dtype) for _ in indicator_fns), jnp.zeros(n_areas, acc_dtype))
    if n_full:
        full = draw_keys[: n_full * batch].reshape(n_full, batch, 2)

        def scan_step(carry, keys):
            return add(carry, batch_sums(keys)), None

        totals, _ = jax.lax.scan(scan_step, totals, full)
    if n_full * batch < n_draws:
        totals = add(totals, batch_sums(draw_keys[n_full * batch :]))
    sums, infinite = totals
    return tuple(t / n_draws for t in sums), infinite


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

    Draw d uses row d of split(rng_key, n_mc); within a draw an area's numbers
    are counted by its global index (``area_idx``, else its row), so they do
    not depend on the bucket or batch it is simulated in. Returns one float64
    array of shape (n_areas,) per entry of ``indicator_fns``.
    """
    if n_mc < 1:
        # An average over no draws would be NaN for every area.
        raise ValueError(f"n_mc must be at least 1, got {n_mc}")
    _check_transformation(transformation)
    n_areas = X_pop_padded.shape[0]
    if area_idx is None and n_areas_total not in (None, n_areas):
        raise ValueError(
            f"n_areas_total={n_areas_total} needs area_idx: the global index of each of the {n_areas} rows"
        )
    if jnp.issubdtype(rng_key.dtype, jax.dtypes.prng_key):
        rng_key = jax.random.key_data(rng_key)
    if area_idx is None:
        area_idx = jnp.arange(n_areas, dtype=jnp.int32)
    return _simulate_padded_block(
        rng_key, n_mc, PopulationBucket(area_idx, X_pop_padded, mask_pop), beta, u_eblup, gamma,
        VarianceComponents(sigma_e, sigma_u), Transformation(transformation, lmbda, shift), threshold,
        indicator_fns=indicator_fns, sim_bytes_budget=_SIM_BYTES_BUDGET,
    )


@partial(jax.jit, static_argnames=("n_mc", "indicator_fns", "sim_bytes_budget"))
def _simulate_padded_block(
    rng_key, n_mc, block: PopulationBucket, beta, u_eblup, gamma, sigmas: VarianceComponents, scale: Transformation,
    threshold, *, indicator_fns, sim_bytes_budget,
):
    # A padded block is one more census of unit rows: its cells, weighted by the mask
    # (a reshape inside the compiled program, no copy).
    rows = native.padded_rows(block.X, block.mask, block.idx)
    values, _ = simulate_census_indicators(
        rng_key, n_mc, rows, beta, u_eblup, gamma, sigmas, scale, threshold,
        indicator_fns=indicator_fns, sim_bytes_budget=sim_bytes_budget,
    )
    return values


def simulate_census(
    rng_key, n_mc, rows: native.CensusRows, beta, u_eblup, gamma, sigma_u, sigma_e, lmbda, shift, threshold, *,
    indicator_fns, transformation="boxcox",
):
    """Average of each indicator over ``n_mc`` simulated censuses of the areas of
    `rows` (`native.CensusRows`, global area indices in ``rows.area``); ``beta``
    with the intercept first when ``rows.X`` holds no column of ones. Keys as in
    `simulate_ebp_padded`; one float64 array (A,) per entry of ``indicator_fns``."""
    if n_mc < 1:
        raise ValueError(f"n_mc must be at least 1, got {n_mc}")
    _check_transformation(transformation)
    if jnp.issubdtype(rng_key.dtype, jax.dtypes.prng_key):
        rng_key = jax.random.key_data(rng_key)
    values, _ = simulate_census_indicators(
        rng_key, n_mc, rows, beta, u_eblup, gamma, VarianceComponents(sigma_e, sigma_u),
        Transformation(transformation, lmbda, shift), threshold,
        indicator_fns=indicator_fns, sim_bytes_budget=_SIM_BYTES_BUDGET,
    )
    return values


@partial(jax.jit, static_argnames=("n_mc", "indicators", "transformation", "sim_bytes_budget"))
def ebp_estimates_program(
    fit_key, groups, beta, u_pop, gamma_pop, sigma_u, sigma_e, lmbda, shift, threshold, *, n_mc, indicators,
    transformation, sim_bytes_budget,
):
    """The point estimates of an EBP fit as one program: the fit's key split in two,
    the first simulating every census group (`native.CensusRows`, global area indices
    in `area`) with the same key, each group's results scattered into (n_pop,) arrays
    by those indices; returns (the estimates, one per entry of `indicators` (see
    `indicator_keys`), the number of infinite outcomes of each area over all draws (see
    `native.indicator_means`), the second key, which the fit's bootstrap takes)."""
    sim_key, mse_key = jax.random.split(fit_key)
    indicator_fns = indicator_functions(indicators)
    sigmas, scale = VarianceComponents(sigma_e, sigma_u), Transformation(transformation, lmbda, shift)
    estimates = [jnp.zeros(u_pop.shape[0]) for _ in indicator_fns]
    infinite = jnp.zeros(u_pop.shape[0])
    for rows in groups:
        out, group_infinite = simulate_census_indicators(
            sim_key, n_mc, rows, beta, u_pop[rows.area], gamma_pop[rows.area], sigmas, scale, threshold,
            indicator_fns=indicator_fns, sim_bytes_budget=sim_bytes_budget,
        )
        estimates = [e.at[rows.area].set(r) for e, r in zip(estimates, out)]
        infinite = infinite.at[rows.area].set(group_infinite)
    return tuple(estimates), infinite, mse_key


def conditional_sd(sigma_u, gamma):
    """σᵤ·√(1 − γ), the spread of the area effect given the sample: the square root
    of σᵤ²·(1 − γ) with float32's roundings, whatever the magnitude of σᵤ.

    The square is taken of σᵤ's mantissa (σᵤ = m·2^e) and 2^e put back after the
    root: scaling by a power of two commutes with every rounding, so the bits are
    those of squaring σᵤ itself wherever σᵤ²·(1 − γ) lies in float32's normal range.
    Outside it the square would overflow (σᵤ above about 1.8e19: the Box-Cox power
    of an outcome in large units, say) and make every area effect infinite, or
    flush to zero (σᵤ below about 1e-19).
    """
    f32 = jnp.float32
    mantissa, exponent = jnp.frexp(jnp.asarray(sigma_u, f32))
    return jnp.ldexp(jnp.sqrt(mantissa**2 * (1.0 - jnp.asarray(gamma, f32))), exponent)


@partial(jax.jit, static_argnames=("n_mc", "indicator_fns", "sim_bytes_budget"))
def simulate_census_indicators(
    rng_key, n_mc, rows: native.CensusRows, beta, u_eblup, gamma, sigmas: VarianceComponents, scale: Transformation,
    threshold, *, indicator_fns, sim_bytes_budget,
):
    """`simulate_census` on checked arguments: a raw key, the model's standard
    deviations and outcome scale as records (the scale's kind static), and the memory
    budget of a caller's own indicators as a static host integer. Returns the averages
    and the count of infinite outcomes of `average_indicators`."""
    sigma_u_cond = conditional_sd(sigmas.sigma_u, gamma)
    pop = native.census_of(rows, beta, u_eblup, sigma_u_cond, sigmas.sigma_e, scale.lmbda, scale.shift, threshold)
    keys = jax.random.split(rng_key, n_mc)
    return average_indicators(keys, pop, indicator_fns, scale.kind, sim_bytes_budget)
