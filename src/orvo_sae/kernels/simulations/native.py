"""The extension module's Monte Carlo kernels as JAX operations.

A census of area a in a draw with key k is y* = x'β + (u_mean + z·u_scale) + e·σₑ,
back-transformed and shifted, with z and e standard normals of a counter-based
generator (Philox) keyed by k and counted by (a's global index, unit): an area's
numbers depend only on the key, its global index and the unit, whatever the
bucket, batch, machine or number of threads. A census reaches them as the rows of
its units, each area one run of rows, never padded. The kernels run on every core and
are XLA FFI calls, so they work under ``jit``; under ``vmap`` the kernel gets the
batch as a leading dimension (unbatched inputs are shared, not copied).
"""

from dataclasses import dataclass
from functools import partial
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

from ... import _ffi_targets

_TARGETS = _ffi_targets()
for _name, _capsule in _TARGETS.items():
    jax.ffi.register_ffi_target(_name, _capsule, platform="cpu")
# The names of the kernels' FFI targets, registered above for this process.
FFI_TARGETS = tuple(_TARGETS)

# Codes the kernels know the transformations by (native/ebp_kernel.cpp).
_TRANSFORMATION_CODES = {"boxcox": 0, "log": 1, "none": 2}


@partial(jax.tree_util.register_dataclass, data_fields=["X", "weight", "start", "count", "area"],
         meta_fields=["width"])
@dataclass(frozen=True)
class CensusRows:
    """A census as the rows of its units, each area one run of rows.

    `X` (U, c) unit covariates, float32 or float64 (never copied to another type);
    `weight` (U,) unit weights, or (0,) when every unit weighs 1; `start`, `count`
    (A,) integers: area a's units are rows start[a] … start[a] + count[a] − 1;
    `area` (A,) int32 global area indices. `width` (static) is at least the largest
    count: the row length of the census laid out one area per row.
    """

    X: jax.Array
    weight: jax.Array
    start: jax.Array
    count: jax.Array
    area: jax.Array
    width: int


def _float(a):
    a = jnp.asarray(a)
    return a if a.dtype in (jnp.float32, jnp.float64) else a.astype(jnp.float32)


def census_rows(X, start, count, area, width, weight=None) -> CensusRows:
    """`CensusRows` of unit covariates `X`; `weight` None when every unit counts once."""
    weight = jnp.zeros(0, jnp.float32) if weight is None else _float(weight)
    return CensusRows(_float(X), weight, jnp.asarray(start), jnp.asarray(count), jnp.asarray(area, jnp.int32),
                      int(width))


def padded_rows(X, mask, area) -> CensusRows:
    """The rows of a padded block `X` (A, W, p) with its `mask` (A, W): each row of the
    block one area's run of W cells, the mask their weights (a reshape, no copy)."""
    n_areas, width, p = X.shape
    return census_rows(
        jnp.reshape(X, (n_areas * width, p)), jnp.arange(n_areas) * width, jnp.full(n_areas, width), area, width,
        weight=jnp.reshape(mask, (n_areas * width,)),
    )


def rows_mask(rows: CensusRows):
    """The unit weights laid out one area per row, (A, width) float32, 0.0 past an
    area's units: the mask of the censuses `populations` returns."""
    cells = jnp.arange(rows.width)
    inside = cells[None, :] < rows.count[:, None]
    if rows.weight.shape[0] == 0:
        return inside.astype(jnp.float32)
    at = jnp.where(inside, rows.start[:, None] + cells[None, :], 0)
    return jnp.where(inside, rows.weight[at], 0.0).astype(jnp.float32)


class Census(NamedTuple):
    """What a census's draws are made from: its `rows`, `beta` (c,) float32, or (c + 1,)
    with the intercept first; `u_mean`, `u_scale` (A,) float32; `params` float32 (σₑ,
    λ, shift, poverty line)."""

    rows: CensusRows
    beta: jax.Array
    u_mean: jax.Array
    u_scale: jax.Array
    params: jax.Array

    def operands(self):
        r = self.rows
        return (r.X, r.weight, r.start, r.count, self.beta, self.u_mean, self.u_scale, r.area, self.params)


def census_of(rows: CensusRows, beta, u_mean, u_scale, sigma_e, lmbda, shift, threshold) -> Census:
    f32 = jnp.float32
    params = jnp.stack([jnp.asarray(v, f32) for v in (sigma_e, lmbda, shift, threshold)])
    return Census(rows, jnp.asarray(beta, f32), jnp.asarray(u_mean, f32), jnp.asarray(u_scale, f32), params)


def census(X, mask, beta, u_mean, u_scale, area, sigma_e, lmbda, shift, threshold) -> Census:
    """The census of a padded block `X` (A, W, p) with its `mask` (A, W)."""
    return census_of(padded_rows(X, mask, area), beta, u_mean, u_scale, sigma_e, lmbda, shift, threshold)


def _infinite_outcomes(n_areas):
    return jax.ShapeDtypeStruct((n_areas,), jax.dtypes.canonicalize_dtype(jnp.float64))


def indicator_means(draw_keys, c: Census, codes, transformation):
    """Mean over the draws (one per row of `draw_keys`, (D, 2) uint32) of each
    built-in indicator named by `codes`: array (len(codes), A), float64; and the
    weight of each area's outcomes that are +inf (an overflow, or beyond the Box-Cox
    domain with λ < 0) over all draws, their number when every unit weighs 1: (A,)
    float64."""
    n_areas = c.rows.start.shape[0]
    out = (jax.ShapeDtypeStruct((len(codes), n_areas), jax.dtypes.canonicalize_dtype(jnp.float64)),
           _infinite_outcomes(n_areas))
    call = jax.ffi.ffi_call("orvo_sae_ebp_indicators", out, vmap_method="expand_dims")
    return call(
        draw_keys, *c.operands(),
        transformation=np.int32(_TRANSFORMATION_CODES[transformation]),
        indicators=np.asarray(codes, np.int32),
    )


def populations(draw_keys, c: Census, transformation):
    """The censuses themselves: (D, A, width) float32, one per draw key, area a in
    row a; cells past an area's last unit hold 0.0, and units of weight 0 a finite
    value. A unit may be +inf: an outcome above every finite one. And the weight of
    each area's infinite outcomes over all draws, as `indicator_means` gives it."""
    n_areas = c.rows.start.shape[0]
    out = (jax.ShapeDtypeStruct((draw_keys.shape[0], n_areas, c.rows.width), jnp.float32),
           _infinite_outcomes(n_areas))
    call = jax.ffi.ffi_call("orvo_sae_ebp_population", out, vmap_method="expand_dims")
    return call(draw_keys, *c.operands(), transformation=np.int32(_TRANSFORMATION_CODES[transformation]))


def unit_normals(key, area, width):
    """The area-effect normal (n,) and the first `width` unit normals (n, width),
    float32, of each global area index in `area`, for the draw key `key` (2,):
    the numbers a census with that key gives those areas and units."""
    n = area.shape[0]
    out = (jax.ShapeDtypeStruct((n,), jnp.float32), jax.ShapeDtypeStruct((n, width), jnp.float32))
    call = jax.ffi.ffi_call("orvo_sae_ebp_normals", out, vmap_method="expand_dims")
    return call(key, jnp.asarray(area, jnp.int32))


def unit_normals_at(key, area, unit):
    """The unit normal (U,) float32 of each pair (global area index `area`[i], unit
    `unit`[i]) for the draw key `key` (2,): what `unit_normals` gives that cell."""
    out = jax.ShapeDtypeStruct((area.shape[0],), jnp.float32)
    call = jax.ffi.ffi_call("orvo_sae_ebp_normals_at", out, vmap_method="expand_dims")
    return call(key, jnp.asarray(area, jnp.int32), jnp.asarray(unit))


def philox4x32(key, counters):
    """Philox4x32-10 of each counter row of `counters` (n, 4) under `key` (2,),
    uint32 words (n, 4): the generator under every normal above."""
    out = jax.ShapeDtypeStruct((counters.shape[0], 4), jnp.uint32)
    call = jax.ffi.ffi_call("orvo_sae_philox", out, vmap_method="expand_dims")
    return call(jnp.asarray(key, jnp.uint32), jnp.asarray(counters, jnp.uint32))
