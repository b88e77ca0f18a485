"""The data the benchmarks run on, and the meter they read time and memory with.

- `make_census`: the synthetic household census of the examples
  (examples/synthetic_census.py), for the fits through the public API;
- `skewed_sizes`, `unit_blocks`, `padded`, `padded_sample`, `bucket_layout`: census
  sizes and the padded layouts that the kernel benchmarks hand the EBP kernels
  directly, without the model's own preparation;
- `Meter`: wall time, cores kept busy and peak resident memory of a block of code;
  `process_peak_mib`: the process's peak, data set-up included.

A bench script imports this module by path:

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from _workloads import Meter, make_census
"""

import sys
import time
from pathlib import Path

import numpy as np

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
MILK = EXAMPLES / "data" / "milk.csv"


def make_census(*args, **kwargs):
    """`synthetic_census.make_census` of the examples, shared by path."""
    if str(EXAMPLES) not in sys.path:
        sys.path.insert(0, str(EXAMPLES))
    import synthetic_census

    return synthetic_census.make_census(*args, **kwargs)


def skewed_sizes(rng, n_units, n_areas, largest, smallest=20):
    """Log-normal area sizes summing to about `n_units`: one area of exactly `largest`,
    the others from `smallest` to `largest` - 1.

    Rougher than the examples' census sizes (which sum exactly and start at 100
    households); the kernel benchmarks' published figures were measured on these.
    """
    raw = rng.lognormal(0.0, 1.2, size=n_areas)
    sizes = np.maximum(np.round(raw / raw.sum() * n_units), smallest).astype(int)
    top = np.argmax(sizes)
    rest = np.arange(n_areas) != top
    sizes[top] = largest
    sizes[rest] = np.clip(np.round(sizes[rest] * (n_units - largest) / sizes[rest].sum()), smallest, largest - 1)
    return sizes


def unit_blocks(rng, sizes, p):
    """One (size, p) block of covariates per area: an intercept and p - 1 standard normals."""
    return [np.column_stack([np.ones(k), rng.normal(size=(k, p - 1))]) for k in sizes]


def padded(blocks, width):
    """The blocks as one (areas, width, p) array, zero past each block's rows, and its 0/1 mask."""
    X = np.zeros((len(blocks), width, blocks[0].shape[1]))
    mask = np.zeros((len(blocks), width))
    for a, block in enumerate(blocks):
        X[a, : len(block)] = block
        mask[a, : len(block)] = 1.0
    return X, mask


def padded_sample(blocks, sizes):
    """A 2 % sample of each area (3 to 200 units: its leading rows), padded: n_i, X, mask."""
    n_i = np.clip(sizes // 50, 3, 200)
    return (n_i, *padded([block[:k] for block, k in zip(blocks, n_i)], int(n_i.max())))


def bucket_layout(blocks, sizes, n_buckets=4):
    """The population in size buckets as the EBP kernels take it: per bucket its area
    indices, its blocks padded to its largest area, and their mask, as JAX arrays."""
    import jax.numpy as jnp

    from orvo_sae.core.utils import size_buckets

    layout = []
    for idx in size_buckets(sizes, n_buckets):
        X, mask = padded([blocks[a] for a in idx], int(sizes[idx].max()))
        layout.append((jnp.asarray(idx), jnp.asarray(X), jnp.asarray(mask)))
    return tuple(layout)


def _status_mib(field: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


# The highest high-water mark that a Meter has restarted, so the process's peak survives it.
_restarted_peak_mib = 0.0


def process_peak_mib() -> float:
    """The process's peak resident memory so far, data set-up included, in MiB."""
    return max(_restarted_peak_mib, _status_mib("VmHWM"))


class Meter:
    """Time and memory of a `with` block: `wall` seconds, `cores` kept busy (CPU seconds
    over wall seconds, what the block got of a shared machine), and resident memory in
    MiB: `before` at its start and `peak` during it.

    The peak is the kernel's own high-water mark, restarted when the block starts, so
    no short-lived allocation slips between samples; `process_peak_mib` keeps what the
    restart cleared.
    """

    def __enter__(self):
        global _restarted_peak_mib
        _restarted_peak_mib = process_peak_mib()
        self.before = _status_mib("VmRSS")
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        self._cpu, self._wall = time.process_time(), time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self._wall
        self.cores = (time.process_time() - self._cpu) / self.wall
        self.peak = _status_mib("VmHWM")
