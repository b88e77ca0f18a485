"""A process that fits shape after shape holds the compiled programs of the most recently
used shapes only: its memory maps stay bounded, and a shape met again after its program
went gives the same results."""

import json

# The bound on the memory maps a process adds after its first fit, with two programs
# kept: a Fay-Herriot fit's program holds 500 to 850 maps, and each new shape kept made
# about 500 more, without end.
_PROGRAMS_KEPT = 2
_MAPS_ADDED = 2_000

FITS = """
import json
import numpy as np
import polars as pl
from orvo_sae import AreaLevel
from orvo_sae.models import _program_store

_program_store._MAX_PROGRAMS = {kept}


def memory_maps():
    with open("/proc/self/maps") as maps:
        return sum(1 for _ in maps)


def fit(m):
    x = np.linspace(0.0, 1.0, m)
    frame = pl.DataFrame(
        {{"area": np.arange(m), "x": x, "y": 1.0 + x + np.sin(np.arange(m)), "var": np.full(m, 0.5)}}
    )
    return AreaLevel(frame).fh("y", x=["x"], area="area", variance="var").to_polars("predictions")


first, again_equal, added = {{}}, [], 0
for m in np.random.default_rng(0).permutation(np.repeat(np.arange(5, 13), 6)):
    result = fit(int(m))
    if m in first:
        again_equal.append(result.equals(first[m]))
    else:
        first[m] = result
    if len(first) == 1:
        after_first = memory_maps()
    added = max(added, memory_maps() - after_first)
print(json.dumps({{"shapes": len(first), "again_equal": again_equal, "added": added}}))
"""


def test_a_process_fitting_many_shapes_keeps_its_memory_maps_bounded(run_python):
    done = run_python(FITS.format(kept=_PROGRAMS_KEPT))
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["shapes"] == 8
    # Every shape met again, mostly after its program went, gives the same bits.
    assert len(out["again_equal"]) == 40 and all(out["again_equal"])
    assert out["added"] < _MAPS_ADDED
