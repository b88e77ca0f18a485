"""EBP parametric bootstrap on a synthetic census with skewed area sizes.

About 200 areas and 500,000 units (largest area 20,000), 10 covariates,
50 Monte Carlo draws and 20 bootstrap replicates. Prints wall time, time per
replicate and peak resident memory, one line each.

    python -P benchmarks/bench_ebp_bootstrap.py [--no-buckets]
"""

import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from orvo_sae.kernels.mse.bootstrap_unit import _ebp_batch_size, mse_bootstrap_ebp  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _workloads import Meter, bucket_layout, padded, padded_sample, skewed_sizes, unit_blocks  # noqa: E402

N_AREAS, N_UNITS, LARGEST, P, N_MC, N_REPS = 200, 500_000, 20_000, 10, 50, 20
INDICATORS = ["Mean", "Median", "Poverty Headcount", "Poverty Gap", "Gini Coefficient"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-buckets", action="store_true", help="simulate on the whole padded population")
    parser.add_argument("--sim-budget-mib", type=float, help="override the simulation's draw budget (diagnosis)")
    args = parser.parse_args()
    if args.sim_budget_mib:
        from orvo_sae.kernels.simulations import ebp_monte_carlo

        ebp_monte_carlo._SIM_BYTES_BUDGET = int(args.sim_budget_mib * 2**20)

    rng = np.random.default_rng(2024)
    N = skewed_sizes(rng, N_UNITS, N_AREAS, LARGEST)
    blocks = unit_blocks(rng, N, P)
    X_pop, mask_pop = padded(blocks, int(N.max()))
    n_i, X_smp, mask_smp = padded_sample(blocks, N)
    smp_idx = np.arange(N_AREAS)
    beta = np.concatenate([[2.0], rng.normal(0, 0.1, size=P - 1)])
    buckets = None if args.no_buckets else bucket_layout(blocks, N)

    data = [jnp.array(a) for a in (X_smp, mask_smp, X_pop, mask_pop, smp_idx, beta)]
    del blocks, X_pop, X_smp
    batch = _ebp_batch_size(N_REPS, *data[0].shape, N_AREAS, len(INDICATORS), N_MC)

    with Meter() as meter:
        out = mse_bootstrap_ebp(
            jax.random.PRNGKey(0), N_REPS, N_MC, *data[:5], data[5], 0.3, 0.6, 0.0, 0.0, float(np.exp(1.8)),
            INDICATORS, progress_bar=False, transformation="log", pop_buckets=buckets,
        )
        jax.block_until_ready(out)

    layout = "size buckets" if buckets is not None else "whole padded population"
    print(f"setup: {N_AREAS} areas, {int(N.sum())} units (largest {int(N.max())}), {int(n_i.sum())} sampled, "
          f"p={P}, n_mc={N_MC}, n_reps={N_REPS}, batch={batch}, {len(INDICATORS)} indicators, {layout}")
    print(f"wall time: {meter.wall:.1f} s (first batch includes compilation)")
    print(f"time per replicate: {meter.wall / N_REPS:.2f} s")
    print(f"peak RSS: {meter.peak:.0f} MiB (resident before the call: {meter.before:.0f} MiB; "
          f"bootstrap working set: {meter.peak - meter.before:.0f} MiB against a 64 MiB batch budget)")


if __name__ == "__main__":
    main()
