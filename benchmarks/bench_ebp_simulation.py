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
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")
os.environ["JAX_COMPILATION_CACHE_DIR"] = tempfile.mkdtemp(prefix="orvo-bench-cache-")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _workloads import Meter, bucket_layout, padded, padded_sample, skewed_sizes, unit_blocks  # noqa: E402

MEAN_TYPE = (calc_mean, calc_headcount, calc_poverty_gap, calc_poverty_severity)
ALL = MEAN_TYPE + (calc_median, calc_gini, calc_qsr)
NAMES = {calc_mean: "Mean", calc_headcount: "Poverty Headcount", calc_poverty_gap: "Poverty Gap",
         calc_poverty_severity: "Poverty Severity", calc_median: "Median", calc_gini: "Gini Coefficient",
         calc_qsr: "Quintile Share Ratio"}
LAMBDA, SHIFT, SIGMA_U, SIGMA_E = 0.2, 0.0, 0.25, 0.6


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
        sizes, p = skewed_sizes(rng, 500_000, 200, 20_000), 10
    blocks = unit_blocks(rng, sizes, p)
    if args.workload == "five-areas":
        X, mask = padded(blocks, int(sizes.max()))
        buckets = ((jnp.arange(len(sizes)), jnp.asarray(X), jnp.asarray(mask)),)
        del X, mask
    else:
        buckets = bucket_layout(blocks, sizes)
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
    sizes, p = skewed_sizes(rng, 2_000_000, 1000, 60_000), 10
    blocks = unit_blocks(rng, sizes, p)
    buckets = bucket_layout(blocks, sizes)
    _, X_smp, mask_smp = padded_sample(blocks, sizes)
    full = (None, None)
    if args.full_layout:
        full = tuple(jnp.asarray(a) for a in padded(blocks, int(sizes.max())))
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
