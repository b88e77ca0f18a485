"""Monte Carlo EBP at census scale: speed of the simulation, memory of the bootstrap.

Workloads (one per run, chosen by --workload):

  five-areas  5 areas, 713,581 census units, 200 draws (the workload of the
              performance issue); simulate_ebp_padded on the whole padded block
  census      the 500,000-unit census of bench_ebp_bootstrap.py (200 areas of
              skewed sizes, largest 20,000, 10 covariates), 200 draws, simulated
              per size bucket as the EBP fit does
  bootstrap   a 2,000,000-unit census (1,000 areas, largest 60,000, 10 covariates):
              the EBP point estimates per bucket and a bootstrap with n_mc=100,
              n_reps=50, as the EBP fit runs them

--indicators mean-type (mean, headcount, gap, severity) or all (with median,
Gini and quintile share ratio). Prints cold and warm wall time (cold: first call,
compilation included, with an empty compilation cache), unit-draws per second of
real units, cores used (process CPU time over wall time) and peak resident memory.

    python -P benchmarks/bench_ebp_simulation.py --workload five-areas --indicators mean-type
"""

import argparse
import os
import tempfile
import threading
import time

os.environ.setdefault("JAX_ENABLE_X64", "1")
os.environ["JAX_COMPILATION_CACHE_DIR"] = tempfile.mkdtemp(prefix="orvo-bench-cache-")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from orvo_sae.core.utils import size_buckets  # noqa: E402
from orvo_sae.kernels.mse.bootstrap_unit import mse_bootstrap_ebp  # noqa: E402
from orvo_sae.kernels.simulations.ebp_monte_carlo import (  # noqa: E402
    calc_gini,
    calc_headcount,
    calc_mean,
    calc_median,
    calc_poverty_gap,
    calc_poverty_severity,
    calc_qsr,
    simulate_ebp_padded,
)

MEAN_TYPE = (calc_mean, calc_headcount, calc_poverty_gap, calc_poverty_severity)
ALL = MEAN_TYPE + (calc_median, calc_gini, calc_qsr)
NAMES = {calc_mean: "Mean", calc_headcount: "Poverty Headcount", calc_poverty_gap: "Poverty Gap",
         calc_poverty_severity: "Poverty Severity", calc_median: "Median", calc_gini: "Gini Coefficient",
         calc_qsr: "Quintile Share Ratio"}
LAMBDA, SHIFT, SIGMA_U, SIGMA_E = 0.2, 0.0, 0.25, 0.6


def _rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Meter:
    """Wall time, process CPU time and peak resident memory (sampled every 5 ms) of a block."""

    def __enter__(self):
        self.peak = _rss_mib()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        self._cpu, self._wall = time.process_time(), time.perf_counter()
        return self

    def _sample(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, _rss_mib())

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self._wall
        self.cores = (time.process_time() - self._cpu) / self.wall
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, _rss_mib())


def _sizes(rng, n_areas, n_units, largest):
    raw = rng.lognormal(0.0, 1.2, size=n_areas)
    sizes = np.maximum(np.round(raw / raw.sum() * n_units), 20).astype(int)
    top = np.argmax(sizes)
    rest = np.arange(n_areas) != top
    sizes[top] = largest
    sizes[rest] = np.clip(np.round(sizes[rest] * (n_units - largest) / sizes[rest].sum()), 20, largest - 1)
    return sizes


def _padded(blocks, width, p):
    X = np.zeros((len(blocks), width, p))
    mask = np.zeros((len(blocks), width))
    for a, b in enumerate(blocks):
        X[a, : len(b)] = b
        mask[a, : len(b)] = 1.0
    return X, mask


def _blocks(rng, sizes, p):
    return [np.column_stack([np.ones(k), rng.normal(size=(k, p - 1))]) for k in sizes]


def _buckets(blocks, sizes, p):
    out = []
    for idx in size_buckets(sizes, 4):
        X, mask = _padded([blocks[a] for a in idx], int(sizes[idx].max()), p)
        out.append((jnp.asarray(idx), jnp.asarray(X), jnp.asarray(mask)))
    return tuple(out)


def _simulate(key, n_mc, buckets, beta, u, gamma, line, fns):
    """Per-bucket simulation as the EBP fit runs it (the whole block is one bucket)."""
    n_total = sum(int(idx.shape[0]) for idx, _, _ in buckets)
    out = []
    for idx, X, mask in buckets:
        kw = dict(area_idx=idx, n_areas_total=n_total) if len(buckets) > 1 else {}
        out.append(simulate_ebp_padded(key, n_mc, X, mask, beta, u[idx], gamma[idx], SIGMA_U, SIGMA_E, LAMBDA,
                                       SHIFT, line, indicator_fns=fns, transformation="boxcox", **kw))
    return jax.block_until_ready(out)


def _report(label, meter, unit_draws=None):
    rate = f", {unit_draws / meter.wall / 1e6:,.0f} M unit-draws/s" if unit_draws else ""
    print(f"{label}: {meter.wall:.2f} s{rate}, {meter.cores:.1f} cores, peak RSS {meter.peak:,.0f} MiB")


def simulation(args, rng):
    if args.workload == "five-areas":
        sizes, p = np.array([198_304, 171_120, 143_951, 117_233, 82_973]), 5
    else:
        sizes, p = _sizes(rng, 200, 500_000, 20_000), 10
    blocks = _blocks(rng, sizes, p)
    if args.workload == "five-areas":
        X, mask = _padded(blocks, int(sizes.max()), p)
        buckets = ((jnp.arange(len(sizes)), jnp.asarray(X), jnp.asarray(mask)),)
        del X, mask
    else:
        buckets = _buckets(blocks, sizes, p)
    del blocks
    beta = jnp.asarray(np.concatenate([[2.5], rng.normal(0, 0.1, size=p - 1)]))
    u = jnp.asarray(rng.normal(0, 0.1, size=len(sizes)))
    gamma = jnp.asarray(rng.uniform(0, 0.9, size=len(sizes)))
    fns = MEAN_TYPE if args.indicators == "mean-type" else ALL
    unit_draws = int(sizes.sum()) * args.n_mc
    print(f"{args.workload}: {len(sizes)} areas, {int(sizes.sum()):,} units (largest {int(sizes.max()):,}), "
          f"p={p}, n_mc={args.n_mc}, {len(fns)} indicators ({args.indicators}), {len(buckets)} bucket(s), "
          f"{os.cpu_count()} cores on the machine")
    for label in ("cold", "warm", "warm"):
        with Meter() as m:
            _simulate(jax.random.PRNGKey(1), args.n_mc, buckets, beta, u, gamma, 2.0 * float(np.exp(2.5)), fns)
        _report(label, m, unit_draws)


def bootstrap(args, rng):
    sizes, p = _sizes(rng, 1000, 2_000_000, 60_000), 10
    blocks = _blocks(rng, sizes, p)
    buckets = _buckets(blocks, sizes, p)
    n_i = np.clip(sizes // 50, 3, 200)
    X_smp, mask_smp = _padded([b[:k] for b, k in zip(blocks, n_i)], int(n_i.max()), p)
    full = (None, None)
    if args.full_layout:
        full = tuple(jnp.asarray(a) for a in _padded(blocks, int(sizes.max()), p))
    del blocks
    beta = jnp.asarray(np.concatenate([[2.5], rng.normal(0, 0.1, size=p - 1)]))
    fns = MEAN_TYPE if args.indicators == "mean-type" else ALL
    line = 2.0 * float(np.exp(2.5))
    print(f"bootstrap: {len(sizes)} areas, {int(sizes.sum()):,} units (largest {int(sizes.max()):,}), p={p}, "
          f"n_mc={args.n_mc}, n_reps={args.n_reps}, {len(fns)} indicators ({args.indicators}), "
          f"{'full padded layout and ' if args.full_layout else ''}4 buckets, {os.cpu_count()} cores on the machine")
    n_pop = len(sizes)
    u, gamma = jnp.zeros(n_pop), jnp.zeros(n_pop)
    with Meter() as m:
        _simulate(jax.random.PRNGKey(1), args.n_mc, buckets, beta, u, gamma, line, fns)
    _report("point estimates (cold)", m, int(sizes.sum()) * args.n_mc)
    with Meter() as m:
        mse = mse_bootstrap_ebp(
            jax.random.PRNGKey(2), args.n_reps, args.n_mc, jnp.asarray(X_smp), jnp.asarray(mask_smp), *full,
            jnp.arange(n_pop), beta, SIGMA_U, SIGMA_E, LAMBDA, SHIFT, line, [NAMES[fn] for fn in fns],
            progress_bar=False, transformation="boxcox", pop_buckets=buckets,
        )
        jax.block_until_ready(mse)
    # Each replicate simulates n_mc censuses and draws one true population.
    _report("bootstrap (cold)", m, int(sizes.sum()) * (args.n_mc + 1) * args.n_reps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workload", choices=("five-areas", "census", "bootstrap"), default="five-areas")
    parser.add_argument("--indicators", choices=("mean-type", "all"), default="mean-type")
    parser.add_argument("--n-mc", type=int, help="draws (default 200; 100 for the bootstrap)")
    parser.add_argument("--n-reps", type=int, default=50)
    parser.add_argument("--full-layout", action="store_true",
                        help="also hand the bootstrap the whole padded population (needed before the kernels)")
    args = parser.parse_args()
    args.n_mc = args.n_mc or (100 if args.workload == "bootstrap" else 200)
    rng = np.random.default_rng(2024)
    if args.workload == "bootstrap":
        bootstrap(args, rng)
    else:
        simulation(args, rng)


if __name__ == "__main__":
    main()
