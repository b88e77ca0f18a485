"""EBP parametric bootstrap on a synthetic census with skewed area sizes.

About 200 areas and 500,000 units (largest area 20,000), 10 covariates,
50 Monte Carlo draws and 20 bootstrap replicates. Prints wall time, time per
replicate and peak resident memory, one line each.

    PYTHONPATH=src python benchmarks/bench_ebp_bootstrap.py [--no-buckets]
"""

import argparse
import os
import threading
import time

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from orvo_sae.core.utils import size_buckets  # noqa: E402
from orvo_sae.kernels.mse.bootstrap_unit import _ebp_batch_size, mse_bootstrap_ebp  # noqa: E402

N_AREAS, N_UNITS, LARGEST, P, N_MC, N_REPS = 200, 500_000, 20_000, 10, 50, 20
INDICATORS = ["Mean", "Median", "Poverty Headcount", "Poverty Gap", "Gini Coefficient"]


def _current_rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class _PeakRss:
    """Samples the resident set every 5 ms while the kernel runs (ru_maxrss would include the setup)."""

    def __enter__(self):
        self.peak = self.base = _current_rss_mib()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, _current_rss_mib())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, _current_rss_mib())


def _area_sizes(rng):
    raw = rng.lognormal(0.0, 1.2, size=N_AREAS)
    sizes = np.maximum(np.round(raw / raw.sum() * N_UNITS), 20).astype(int)
    largest = np.argmax(sizes)
    sizes[largest] = LARGEST
    rest = np.arange(N_AREAS) != largest
    sizes[rest] = np.minimum(np.maximum(np.round(sizes[rest] * (N_UNITS - LARGEST) / sizes[rest].sum()), 20), LARGEST - 1)
    return sizes


def _padded(blocks, width):
    X = np.zeros((len(blocks), width, P))
    mask = np.zeros((len(blocks), width))
    for a, b in enumerate(blocks):
        X[a, : len(b)] = b
        mask[a, : len(b)] = 1.0
    return X, mask


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-buckets", action="store_true", help="simulate on the whole padded population")
    parser.add_argument("--sim-budget-mib", type=float, help="override the simulation's draw budget (diagnosis)")
    args = parser.parse_args()
    if args.sim_budget_mib:
        from orvo_sae.kernels.simulations import ebp_monte_carlo

        ebp_monte_carlo._SIM_BYTES_BUDGET = int(args.sim_budget_mib * 2**20)

    rng = np.random.default_rng(2024)
    N = _area_sizes(rng)
    blocks = [np.column_stack([np.ones(k), rng.normal(size=(k, P - 1))]) for k in N]
    X_pop, mask_pop = _padded(blocks, int(N.max()))
    n_i = np.clip(N // 50, 3, 200)
    X_smp, mask_smp = _padded([b[:k] for b, k in zip(blocks, n_i)], int(n_i.max()))
    smp_idx = np.arange(N_AREAS)
    beta = np.concatenate([[2.0], rng.normal(0, 0.1, size=P - 1)])

    buckets = None
    if not args.no_buckets:
        buckets = []
        for idx in size_buckets(N, 4):
            bX, bM = _padded([blocks[a] for a in idx], int(N[idx].max()))
            buckets.append((jnp.array(idx), jnp.array(bX), jnp.array(bM)))
        buckets = tuple(buckets)

    data = [jnp.array(a) for a in (X_smp, mask_smp, X_pop, mask_pop, smp_idx, beta)]
    del blocks, X_pop, X_smp
    batch = _ebp_batch_size(N_REPS, *data[0].shape, N_AREAS, len(INDICATORS), N_MC)

    with _PeakRss() as rss:
        start = time.perf_counter()
        out = mse_bootstrap_ebp(
            jax.random.PRNGKey(0), N_REPS, N_MC, *data[:5], data[5], 0.3, 0.6, 0.0, 0.0, float(np.exp(1.8)),
            INDICATORS, progress_bar=False, transformation="log", pop_buckets=buckets,
        )
        jax.block_until_ready(out)
        wall = time.perf_counter() - start

    layout = "size buckets" if buckets is not None else "whole padded population"
    print(f"setup: {N_AREAS} areas, {int(N.sum())} units (largest {int(N.max())}), {int(n_i.sum())} sampled, "
          f"p={P}, n_mc={N_MC}, n_reps={N_REPS}, batch={batch}, {len(INDICATORS)} indicators, {layout}")
    print(f"wall time: {wall:.1f} s (first batch includes compilation)")
    print(f"time per replicate: {wall / N_REPS:.2f} s")
    print(f"peak RSS: {rss.peak:.0f} MiB (resident before the call: {rss.base:.0f} MiB; "
          f"bootstrap working set: {rss.peak - rss.base:.0f} MiB against a 64 MiB batch budget)")


if __name__ == "__main__":
    main()
