"""Small unit-level designs in the padded layouts the bootstraps take, shared by the
bootstrap test files (plain NumPy; the tests turn them into JAX arrays)."""

from types import SimpleNamespace

import numpy as np


def pad(blocks, width):
    """Per-area (k, ...) blocks as one zero-padded (areas, width, ...) array, and its 0/1 mask."""
    out = np.zeros((len(blocks), width) + blocks[0].shape[1:])
    mask = np.zeros((len(blocks), width))
    for a, block in enumerate(blocks):
        out[a, : len(block)] = block
        mask[a, : len(block)] = 1.0
    return out, mask


def unit_design(N, n, seed):
    """Population areas of sizes `N` with an intercept and one covariate; the first
    len(n) areas are sampled, each with its leading n_i units (the EBP bootstrap's
    sample is the leading units of a census)."""
    rng = np.random.default_rng(seed)
    N, n = np.asarray(N), np.asarray(n)
    pop_blocks = [np.column_stack([np.ones(k), rng.normal(1.0, 1.0, k)]) for k in N]
    smp_blocks = [pop_blocks[a][:k] for a, k in enumerate(n)]
    X_pop, mask_pop = pad(pop_blocks, N.max())
    X_smp, mask_smp = pad(smp_blocks, n.max())
    return SimpleNamespace(
        N=N.astype(float),
        n=n,
        X_pop=X_pop,
        mask_pop=mask_pop,
        X_pop_means=np.stack([b.mean(axis=0) for b in pop_blocks]),
        X_smp=X_smp,
        mask_smp=mask_smp,
        smp_idx=np.arange(len(n)),
        # Sampled units in area order, for the fitter and the predictor.
        X_units=np.vstack(smp_blocks),
        area_units=np.repeat(np.arange(len(n)), n),
    )
