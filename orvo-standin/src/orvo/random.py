"""Random states and the integer seeds derived from them."""

from __future__ import annotations

import numpy as np

RandomState = int | np.random.Generator | np.random.RandomState | None

_SEED_BOUND = 2**30


def seed_from_random_state(rstate: object) -> int:
    """An integer seed for ``rstate``: an integer is its own seed, a NumPy
    generator gives one drawn in [0, 2**30), so equal states give equal seeds."""
    if isinstance(rstate, (int, np.integer)) and not isinstance(rstate, bool):
        return int(rstate)
    if isinstance(rstate, np.random.Generator):
        return int(rstate.integers(0, _SEED_BOUND))
    if isinstance(rstate, np.random.RandomState):
        return int(rstate.randint(0, _SEED_BOUND))
    raise TypeError(
        "rstate must be an int, numpy.random.Generator or numpy.random.RandomState; "
        f"got {type(rstate).__name__}"
    )
