"""The model classes, the one place where JAX is configured for the fits, and the
fits' programs kept across processes beside JAX's compile cache."""

import functools
import hashlib
import importlib.machinery
import importlib.util
import os
import platform
import sys
import tempfile
from pathlib import Path

import jax
import jaxlib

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

# Traced and lowered fit programs, beside JAX's compile cache. JAX's size limit
# counts and evicts only its own entries at the top of the directory; one program
# is a few tens of kB.
_PROGRAM_DIR = "orvo_sae_programs"
_PROGRAM_SUFFIX = ".jaxexport"
# Settings that change what tracing a program produces.
_TRACE_SETTINGS = (
    "jax_enable_x64",
    "jax_default_matmul_precision",
    "jax_numpy_dtype_promotion",
    "jax_numpy_rank_promotion",
)
# (function, static arguments, argument types) -> the callable a fit runs.
_programs = {}


def _compiled_call(fn, *args, **static):
    """`fn(*args, **static)`, with its traced and lowered program kept across processes.

    JAX's persistent cache keeps the compiled executable, but a fresh process still
    traces and lowers a fit to find it, which costs more than loading it. With the
    cache configured, the lowered program is serialised with `jax.export` next to
    it and a later process deserialises and calls it (its compilation then hits the
    persistent cache). `fn` must be a pure function of arrays whose checks depend on
    shapes only, as the fitters' are: a stored program skips them for the shapes it
    was made for. Without the cache, or when storing, reading or calling a stored
    program fails in any way, this is the plain call. JAX serialises programs with
    `flatbuffers`; without it every call is the plain one.
    """
    if not (_cache_dir and _can_serialise()):
        return fn(*args, **static)
    key = (fn, tuple(sorted(static.items())), tuple(str(jax.typeof(a)) for a in args))
    run = _programs.get(key)
    if run is not None:
        return run(*args)
    run, result = _first_call(fn, args, static, key)
    _programs[key] = run
    return result


def _first_call(fn, args, static, key):
    """The callable for `key` in this process and its first result: the stored program
    if it loads and runs, else a newly stored one, else the plain call."""
    plain = functools.partial(fn, **static)
    try:
        path = Path(_cache_dir, _PROGRAM_DIR, _program_digest(fn, key) + _PROGRAM_SUFFIX)
    except Exception:
        return plain, plain(*args)
    for program in (lambda: _read_program(path), lambda: _store_program(path, plain, args)):
        try:
            run = jax.jit(program().call)
            return run, jax.block_until_ready(run(*args))
        except Exception:
            # None stored or a damaged one; not exportable: the next way, at last
            # the plain call.
            continue
    return plain, plain(*args)


def _program_digest(fn, key):
    """Everything that can change the program of `fn` for these static arguments and types."""
    device = jax.devices()[0]
    parts = (
        jax.__version__,
        jaxlib.__version__,
        _package_digest(),
        platform.machine(),
        device.platform,
        device.client.platform_version,
        *(repr(getattr(jax.config, name)) for name in _TRACE_SETTINGS),
        f"{fn.__module__}.{fn.__qualname__}",
        repr(key[1:]),
    )
    return hashlib.sha256("\0".join(parts).encode()).hexdigest()


@functools.cache
def _can_serialise():
    return importlib.util.find_spec("flatbuffers") is not None


@functools.cache
def _package_digest():
    """The digest of the extension module that holds all of the package's code."""
    path = sys.modules[__package__.partition(".")[0]].__file__
    if not path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        # Run from a source tree, the code has no one file to key programs by.
        raise LookupError(f"{path} is not the package's extension module")
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def _read_program(path):
    """The program stored at `path`; its digest guards against a torn or damaged file."""
    data = path.read_bytes()
    digest, blob = data[:32], data[32:]
    if hashlib.sha256(blob).digest() != digest:
        raise ValueError(f"{path} is damaged")
    return jax.export.deserialize(bytearray(blob))


def _store_program(path, fn, args):
    """Trace and lower `fn` for `args` and store the program at `path` if it can be."""
    exported = jax.export.export(jax.jit(fn))(*args)
    try:
        _write_program(path, exported.serialize())
    except OSError:
        pass  # a read-only cache: this process still runs what it has lowered
    return exported


def _write_program(path, blob):
    """Store `blob` with its digest; readers see the old file or the whole new one."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(hashlib.sha256(blob).digest())
            f.write(blob)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


from .area import AreaLevel  # noqa: E402
from .unit import UnitLevel  # noqa: E402

__all__ = ["AreaLevel", "UnitLevel"]
