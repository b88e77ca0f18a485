"""Small area estimation: Fay-Herriot, unit-level EBLUP and EBP estimators on JAX.

Importing the package is cheap: it prepares JAX's persistent compilation cache
and environment defaults, and resolves its public names on first access.
"""

import importlib.util
import os
from pathlib import Path


def _warn_cache(state, error):
    """Say why the compile cache cannot be used as configured, and how to mend it, once:
    the fits run all the same. The warning names the caller's line that imported the
    package or first used a model, not a line of the package or of the import system."""
    import warnings

    warnings.warn(
        f"{state} ({error}); point JAX_COMPILATION_CACHE_DIR at a writable directory to keep "
        "compiled programs across processes, or set it to an empty value to run without "
        "them and without this warning",
        RuntimeWarning,
        skip_file_prefixes=tuple(os.path.join(os.path.dirname(f), "") for f in (__file__, importlib.__file__)),
    )


# Made at every import, even when the user points JAX elsewhere: the warm-up
# and later sessions may rely on the default directory existing.
try:
    _CACHE_DIR = Path.home() / ".cache" / "orvo_sae" / "jax_cache"
    _CACHE_DIR.mkdir(parents=True, exist_ok=True)
except (OSError, RuntimeError) as error:
    # No home directory, or one that cannot be written (a read-only container, a
    # service account): the cache is an optimisation, so the default one is off.
    _CACHE_DIR = None
    if "JAX_COMPILATION_CACHE_DIR" not in os.environ:
        _warn_cache("orvo_sae's compile cache is off: its directory in the home directory cannot be made", error)

# Defaults only: a value the user already set (even an empty one) wins.
os.environ.setdefault("JAX_ENABLE_X64", "1")
if _CACHE_DIR is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_DIR", str(_CACHE_DIR))
os.environ.setdefault("JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS", "0.0")
os.environ.setdefault("JAX_TRACEBACK_FILTERING", "tracebackhide")
# The size limit is only safe when JAX can lock the cache directory.
if importlib.util.find_spec("filelock") is not None:
    os.environ.setdefault("JAX_COMPILATION_CACHE_MAX_SIZE", "536870912")

_LAZY_NAMES = {
    "Indicator": ".core.enumerations",
    "SAEStats": ".core.containers",
    "SAEPred": ".core.containers",
    "FixedEffect": ".core.containers",
    "RandomEffect": ".core.containers",
    "SAEResults": ".core.containers",
    "OptimizationResult": ".core.containers",
    "AreaLevel": ".models",
    "UnitLevel": ".models",
    "warmup": ".warmup",
}


def __getattr__(name):
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(module, __name__), name)
    # Keep it in the namespace so the hook runs once per name.
    globals()[name] = value
    return value


def __dir__():
    return sorted(__all__)


__all__ = [
    "AreaLevel",
    "UnitLevel",
    "Indicator",
    "SAEStats",
    "SAEPred",
    "FixedEffect",
    "RandomEffect",
    "SAEResults",
    "OptimizationResult",
    "warmup",
]

__version__ = "0.4.1"
