"""Warm cost of one nested-error fit and of one Box-Cox parameter search.

200 areas of 5 to 60 units (about 6,500 units), intercept and 5 covariates.
Every timed call runs after a first call of the same shapes, so compilation is
excluded. Prints the median (and minimum) wall time of a REML fit without and with the
Hessian, of an ML fit, and of a whole Box-Cox search (which refits per trial λ).

    python -P benchmarks/bench_lmm_fit.py
"""

import os
import statistics
import sys
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from orvo_sae.kernels.optimization.lmm import fit_lmm_ml, fit_lmm_reml  # noqa: E402
from orvo_sae.kernels.transformations.estimation import estimate_boxcox_lambda  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _coldwarm import warm_seconds  # noqa: E402

N_AREAS, P, REPEATS = 200, 6, 21


def _data():
    rng = np.random.default_rng(1)
    n_i = rng.integers(5, 61, N_AREAS)
    area = np.repeat(np.arange(N_AREAS), n_i)
    n = area.size
    X = np.column_stack([np.ones(n), rng.normal(size=(n, P - 1))])
    y_star = X @ np.linspace(3.0, 0.2, P) * 0.2 + rng.normal(0, 0.3, N_AREAS)[area] + rng.normal(0, 0.5, n)
    y_star += 4.0 - y_star.min()
    y = (0.3 * y_star + 1.0) ** (1.0 / 0.3)
    return X, y, area


def _ms(fn):
    """Median and minimum wall time in ms (the minimum is the steadier on a busy machine)."""
    times = warm_seconds(fn, REPEATS)
    return f"{1e3 * statistics.median(times):.1f} ms (min {1e3 * min(times):.1f})"


def main():
    X, y, area = _data()
    z = (np.log(y) - np.log(y).mean()) / np.log(y).std()
    args = (jnp.array([-0.5, -0.5]), jnp.asarray(X), jnp.asarray(z), jnp.asarray(area), N_AREAS)

    def fit(fitter, **kw):
        return lambda: fitter(*args, **kw).params.block_until_ready()

    print(f"units: {area.size}, areas: {N_AREAS}, columns: {P}")
    print(f"REML fit, no Hessian: {_ms(fit(fit_lmm_reml, compute_hessian=False))}")
    print(f"REML fit, Hessian:    {_ms(fit(fit_lmm_reml))}")
    print(f"ML fit, Hessian:      {_ms(fit(fit_lmm_ml))}")
    search = lambda: estimate_boxcox_lambda(X, y, area, N_AREAS)  # noqa: E731
    print(f"Box-Cox search:       {_ms(search)}, λ = {search():.4f}")


if __name__ == "__main__":
    main()
