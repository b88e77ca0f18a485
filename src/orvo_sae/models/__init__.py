"""The model classes, and the one place where JAX is configured for the fits."""

import importlib.util
import os

import jax

# Every fit is written for 64-bit arrays, whatever the caller's environment says.
jax.config.update("jax_enable_x64", True)

# Read once: the package root wrote it as a default, so a user value (even an empty
# one, which switches the cache off) wins.
_cache_dir = os.environ.get("JAX_COMPILATION_CACHE_DIR")
if _cache_dir:
    jax.config.update("jax_compilation_cache_dir", _cache_dir)
    jax.config.update("jax_persistent_cache_min_compile_time_secs", 0.0)
    # A size limit needs a lock on the cache directory, which JAX takes with filelock.
    if importlib.util.find_spec("filelock") is not None:
        jax.config.update("jax_compilation_cache_max_size", 536870912)

from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
