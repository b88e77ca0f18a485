"""The model classes, and the one place where JAX is configured for the fits."""

import importlib.util
import math
import os
import tempfile
from pathlib import Path

import jax

from .. import _warn_cache

# Every fit is written for 64-bit arrays, whatever the caller's environment says.
jax.config.update("jax_enable_x64", True)


def _cache_access(path):
    """How the compile cache can use the directory `path`: "write", "read" (it exists but
    nothing can be added to it) or None (it cannot be made), with the error that says why."""
    try:
        Path(path).mkdir(parents=True, exist_ok=True)
    except OSError as error:
        return None, error
    try:
        # JAX and the program store keep each entry as a new file there.
        tempfile.TemporaryFile(dir=path).close()
    except OSError as error:
        return "read", error
    return "write", None


def _configure_cache(path):
    """Point JAX's persistent compile cache, and with it the program store, at `path` as
    far as the directory allows; a directory that cannot be used gets one warning, never
    one per compilation."""
    access, error = _cache_access(path)
    if access is None:
        # JAX took the directory from the environment if it was imported after the root.
        jax.config.update("jax_compilation_cache_dir", None)
        _warn_cache(f"orvo_sae's compile cache is off: its directory {path} cannot be made", error)
        return
    jax.config.update("jax_compilation_cache_dir", path)
    if access == "read":
        # A read-only cache still serves what it holds (a warmed one baked into a
        # container, say). JAX would warn at every write it tried, so no compilation
        # counts as long enough to keep; and a size limit would need a lock file for
        # every read, which cannot be made there.
        jax.config.update("jax_persistent_cache_min_compile_time_secs", math.inf)
        jax.config.update("jax_compilation_cache_max_size", -1)
        _warn_cache(f"orvo_sae's compile cache {path} is read-only: fits use what it holds and add nothing", error)
        return
    jax.config.update("jax_persistent_cache_min_compile_time_secs", 0.0)
    # A size limit needs a lock on the cache directory, which JAX takes with filelock.
    if importlib.util.find_spec("filelock") is not None:
        jax.config.update("jax_compilation_cache_max_size", 536870912)


# Read once: the package root wrote it as a default, so a user value (even an empty
# one, which switches the cache off) wins.
_cache_dir = os.environ.get("JAX_COMPILATION_CACHE_DIR")
if _cache_dir:
    _configure_cache(_cache_dir)

from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
