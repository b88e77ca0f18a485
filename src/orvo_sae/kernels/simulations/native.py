"""The extension module's Monte Carlo kernels as JAX operations.

A census of area a in a draw with key k is y* = x'β + (u_mean + z·u_scale) + e·σₑ,
back-transformed and shifted, with z and e standard normals of a counter-based
generator (Philox) keyed by k and counted by (a's global index, unit): an area's
numbers depend only on the key, its global index and the unit, whatever the
bucket, batch, machine or number of threads. The kernels run on every core and
are XLA FFI calls, so they work under ``jit``; under ``vmap`` the kernel gets the
batch as a leading dimension (unbatched inputs are shared, not copied).
"""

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


class Census(NamedTuple):
    """What one padded population's censuses are drawn from.

    `X` (A, W, p) and `mask` (A, W) float32 or float64 (never copied to another
    type); `beta` (p,), `u_mean` and `u_scale` (A,) float32; `area` (A,) int32
    global area indices; `params` float32 (σₑ, λ, shift, poverty line).
    """

    X: jax.Array
    mask: jax.Array
    beta: jax.Array
    u_mean: jax.Array
    u_scale: jax.Array
    area: jax.Array
    params: jax.Array


def census(X, mask, beta, u_mean, u_scale, area, sigma_e, lmbda, shift, threshold) -> Census:
    f32 = jnp.float32

    def _float(a):
        a = jnp.asarray(a)
        return a if a.dtype in (jnp.float32, jnp.float64) else a.astype(f32)

    params = jnp.stack([jnp.asarray(v, f32) for v in (sigma_e, lmbda, shift, threshold)])
    return Census(
        _float(X),
        _float(mask),
        jnp.asarray(beta, f32),
        jnp.asarray(u_mean, f32),
        jnp.asarray(u_scale, f32),
        jnp.asarray(area, jnp.int32),
        params,
    )


def indicator_means(draw_keys, c: Census, codes, transformation):
    """Mean over the draws (one per row of `draw_keys`, (D, 2) uint32) of each
    built-in indicator named by `codes`: array (len(codes), A), float64."""
    n_areas = c.X.shape[0]
    out = jax.ShapeDtypeStruct((len(codes), n_areas), jax.dtypes.canonicalize_dtype(jnp.float64))
    call = jax.ffi.ffi_call("orvo_sae_ebp_indicators", out, vmap_method="expand_dims")
    return call(
        draw_keys, *c,
        transformation=np.int32(_TRANSFORMATION_CODES[transformation]),
        indicators=np.asarray(codes, np.int32),
    )


def populations(draw_keys, c: Census, transformation):
    """The censuses themselves: (D, A, W) float32, one per draw key; cells past
    an area's last real unit hold 0.0."""
    n_areas, width = c.X.shape[:2]
    out = jax.ShapeDtypeStruct((draw_keys.shape[0], n_areas, width), jnp.float32)
    call = jax.ffi.ffi_call("orvo_sae_ebp_population", out, vmap_method="expand_dims")
    return call(draw_keys, *c, transformation=np.int32(_TRANSFORMATION_CODES[transformation]))


def unit_normals(key, area, width):
    """The area-effect normal (n,) and the first `width` unit normals (n, width),
    float32, of each global area index in `area`, for the draw key `key` (2,):
    the numbers a census with that key gives those areas and units."""
    n = area.shape[0]
    out = (jax.ShapeDtypeStruct((n,), jnp.float32), jax.ShapeDtypeStruct((n, width), jnp.float32))
    call = jax.ffi.ffi_call("orvo_sae_ebp_normals", out, vmap_method="expand_dims")
    return call(key, jnp.asarray(area, jnp.int32))
