"""The fits' traced and lowered programs, kept across processes beside JAX's compile cache.

JAX's persistent cache keeps compiled executables, but a new process still traces and
lowers every program to find its executable there, which costs more than loading it.
`compiled_call` serialises each lowered program with `jax.export` into a directory of
the compile cache; a later process deserialises and calls it, and its compilation then
hits the persistent cache. The store is an optimisation only: with no cache directory,
a read-only one, or a program that cannot be stored or read, the call is the plain one.
"""

import functools
import hashlib
import importlib.machinery
import os
import platform
import sys
import tempfile
import threading
from pathlib import Path

import jax
import jaxlib

from orvo_sae.kernels.simulations import native

# JAX's configuration is written by the models package before this module loads;
# read once, like the package's own reading of the environment.
_cache_dir = jax.config.jax_compilation_cache_dir
# JAX's own size limit counts and evicts only its entries at the top of the
# directory, so the programs get their own, evicted the same way: least recently
# used first. A program is tens of kB to a few MB.
_PROGRAM_DIR = "orvo_sae_programs"
_PROGRAM_SUFFIX = ".jaxexport"
_MAX_STORE_BYTES = 134217728
# Settings that change what tracing a program produces.
_TRACE_SETTINGS = (
    "jax_enable_x64",
    "jax_default_matmul_precision",
    "jax_numpy_dtype_promotion",
    "jax_numpy_rank_promotion",
    "jax_threefry_partitionable",
)
# Each program a process has run holds its compiled code mapped in memory: 500 maps and
# 7.5 MiB on average, up to 850 maps, and a process may hold some 65,000 maps. One
# fitting shape after shape would die of them, so a process keeps the programs of the
# most recently used keys only: 32 map at most some 27,000, and hold what the warm-up
# runs (12 with every transformation) and more. A key met again loads its program from
# the store and the persistent cache.
_MAX_PROGRAMS = 32
# (function, static arguments, argument structure and types) -> (the callable a fit
# runs, whether it is the plain call), the least recently used first.
_programs = {}
# Fits in several threads share the programs; each runs its own outside the lock.
_programs_lock = threading.Lock()


def compiled_call(fn, *args, **static):
    """`fn(*args, **static)`, with its traced and lowered program kept across processes.

    `fn` must be a jitted pure function of its array arguments (pytrees of arrays;
    everything else goes in `static`, whose values need a repr that is the same in
    every process) returning arrays or tuples of them, whose checks depend on shapes
    only: a stored program skips them for the shapes it was made for. Programs may
    call the package's own native kernels. A static value that is not plain data (a
    caller's own function, say) has no such repr: that call is the plain one.
    """
    leaves, tree = jax.tree.flatten(args)
    key = (fn, tuple(sorted(static.items())), str(tree), tuple(str(jax.typeof(a)) for a in leaves))
    with _programs_lock:
        # Taken out and put back: the most recently used last.
        kept = _programs.pop(key, None)
        if kept is not None:
            _programs[key] = kept
    if kept is None:
        if not _cache_dir or not all(map(_is_plain_data, static.values())):
            run = _plain_call(fn, tree, static)
            kept, result = (run, True), run(*leaves)
        else:
            kept, result = _first_call(fn, tree, leaves, static, key)
        _keep(key, kept)
        return result
    return kept[0](*leaves)


def _keep(key, kept):
    """Hold `kept` for `key`, and let the least recently used programs go beyond `_MAX_PROGRAMS`."""
    with _programs_lock:
        _programs[key] = kept
        while len(_programs) > _MAX_PROGRAMS:
            oldest = next(iter(_programs))
            _, plain = _programs.pop(oldest)
            if plain:
                # The plain call's program lives in the cache of its function, which lets
                # go of all of its programs at once: the others kept compile again when met.
                oldest[0].clear_cache()


def _is_plain_data(value):
    """Whether `value`'s repr is the same in every process that has it: numbers, text
    and tuples of them (a function's repr holds its address, and two functions of one
    name would share a program)."""
    if isinstance(value, tuple):
        return all(map(_is_plain_data, value))
    return value is None or isinstance(value, (bool, int, float, str))


def _plain_call(fn, tree, static):
    """`fn` as a callable of the flattened arguments."""

    def plain(*flat):
        return fn(*jax.tree.unflatten(tree, flat), **static)

    return plain


def _first_call(fn, tree, leaves, static, key):
    """What to keep for `key` in this process, the callable taking the flattened
    arguments and whether it is the plain call, and its first result: the stored
    program if it loads and runs, else a newly stored one, else the plain call."""
    plain = _plain_call(fn, tree, static)
    try:
        path = Path(_cache_dir, _PROGRAM_DIR, _program_digest(fn, key) + _PROGRAM_SUFFIX)
    except Exception:
        return (plain, True), plain(*leaves)
    for program in (lambda: _read_program(path), lambda: _store_program(path, plain, leaves)):
        try:
            run = jax.jit(program().call)
            return (run, False), jax.block_until_ready(run(*leaves))
        except Exception:
            # None stored or a damaged one; not exportable: the next way, at last
            # the plain call.
            continue
    return (plain, True), plain(*leaves)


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
def _package_digest():
    """The digest of the extension module that holds all of the package's code, the
    native kernels included: a rebuilt extension never meets an older build's program."""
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
    exported = jax.export.deserialize(bytearray(blob))
    try:
        # Its use, for the eviction of the least recently used.
        os.utime(path)
    except OSError:
        pass
    return exported


def _store_program(path, fn, leaves):
    """Trace and lower `fn` for `leaves` and store the program at `path` if it can be."""
    # Our own FFI targets are registered by the extension whose digest keys the
    # program; any other foreign call keeps JAX's check.
    checks = [jax.export.DisabledSafetyCheck.custom_call(name) for name in native.FFI_TARGETS]
    exported = jax.export.export(jax.jit(fn), disabled_checks=checks)(*leaves)
    try:
        _write_program(path, exported.serialize())
        _evict_beyond(path.parent, _MAX_STORE_BYTES, keep=path)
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


def _evict_beyond(directory, max_bytes, keep):
    """Remove the least recently used programs until the store holds at most `max_bytes`.

    Another process may evict or rewrite at the same time: a file already gone is
    skipped, and a reader that loses its file traces the program again.
    """
    entries = []
    for path in directory.glob(f"*{_PROGRAM_SUFFIX}"):
        try:
            stat = path.stat()
        except FileNotFoundError:
            continue
        entries.append((stat.st_mtime_ns, stat.st_size, path))
    total = sum(size for _, size, _ in entries)
    for _, size, path in sorted(entries, key=lambda entry: entry[0]):
        if total <= max_bytes:
            break
        if path == keep:
            continue
        path.unlink(missing_ok=True)
        total -= size
