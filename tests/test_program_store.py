"""Fit programs kept across processes beside the compile cache: one program per function,
static arguments and argument types; a damaged or unusable store is the plain call; fits
are the same with and without it."""

import errno
import hashlib
import json
import os
from functools import partial
from pathlib import Path
from typing import NamedTuple

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import orvo_sae.models._program_store as program_store  # noqa: E402
from orvo_sae.kernels.simulations import native  # noqa: E402

MILK = Path(__file__).parent / "data" / "milk.csv"


_TRACED = []


@partial(jax.jit, static_argnames=("power",))
def _moment(x, *, power):
    _TRACED.append(power)
    return jax.numpy.sum(x**power), x.shape[0]


@pytest.fixture
def store(tmp_path, monkeypatch):
    """An empty compile cache directory for `compiled_call`, and no program in memory."""
    monkeypatch.setattr(program_store, "_cache_dir", str(tmp_path))
    monkeypatch.setattr(program_store, "_programs", {})
    return tmp_path / program_store._PROGRAM_DIR


def _stored(store):
    return sorted(store.glob(f"*{program_store._PROGRAM_SUFFIX}"))


def _fresh_process(monkeypatch):
    monkeypatch.setattr(program_store, "_programs", {})


def test_a_new_shape_or_static_argument_makes_a_new_program(store, monkeypatch):
    x3, x4 = np.arange(1.0, 4.0), np.arange(1.0, 5.0)
    calls = [(x3, 2), (x4, 2), (x3, 3), (x3.astype(np.float32), 2)]
    for n, (x, power) in enumerate(calls, start=1):
        assert program_store.compiled_call(_moment, x, power=power) == (np.sum(x**power), x.size)
        assert len(_stored(store)) == n
    # A later process finds each program under its own key, never a neighbour's.
    _fresh_process(monkeypatch)
    for x, power in reversed(calls):
        total, size = program_store.compiled_call(_moment, x, power=power)
        assert (float(total), int(size)) == (np.sum(x**power), x.size)
    assert len(_stored(store)) == len(calls)


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda data: b"", id="empty"),
        pytest.param(lambda data: data[: len(data) // 2], id="truncated"),
        pytest.param(lambda data: data[:-1] + bytes([data[-1] ^ 1]), id="flipped-bit"),
        pytest.param(
            lambda data: hashlib.sha256(b"junk" * 9).digest() + b"junk" * 9,
            id="garbage-with-its-digest",
        ),
    ],
)
def test_a_damaged_program_is_replaced_silently(store, monkeypatch, damage):
    x = np.linspace(0.5, 2.0, 6)
    program_store.compiled_call(_moment, x, power=3)
    (path,) = _stored(store)
    good = path.read_bytes()
    path.write_bytes(damage(good))

    _fresh_process(monkeypatch)
    total, _ = program_store.compiled_call(_moment, x, power=3)
    assert float(total) == pytest.approx(np.sum(x**3), rel=1e-15)
    # Stored anew, whole: the next process loads it.
    assert [str(a) for a in program_store._read_program(path).in_avals] == ["float64[6]"]


@pytest.mark.parametrize("unusable", ["a file in the way", "not exportable"])
def test_an_unusable_store_is_the_plain_call(store, monkeypatch, unusable):
    x = np.linspace(0.5, 2.0, 5)
    if unusable == "a file in the way":
        store.write_text("not a directory")
    else:
        def fails(*args, **kwargs):
            raise TypeError("cannot export")

        monkeypatch.setattr(jax.export, "export", fails)
    _moment.clear_cache()
    _TRACED.clear()
    for power in (2, 2, 4):
        total, size = program_store.compiled_call(_moment, x, power=power)
        assert (float(total), int(size)) == (pytest.approx(np.sum(x**power), rel=1e-15), 5)
    # Each program is traced once, as without a store.
    assert _TRACED == [2, 4]
    assert not store.is_dir()


def test_without_a_cache_dir_nothing_is_stored(store, monkeypatch):
    monkeypatch.setattr(program_store, "_cache_dir", "")
    x = np.ones(3)
    assert program_store.compiled_call(_moment, x, power=2)[1] == 3
    assert not store.exists()


def test_a_process_keeps_the_programs_of_the_most_recently_used_keys_only(store, monkeypatch):
    """Beyond `_MAX_PROGRAMS` the least recently used program goes; met again, it is
    loaded from the store, not traced, and gives the same result."""
    monkeypatch.setattr(program_store, "_MAX_PROGRAMS", 2)
    xs = {n: np.linspace(0.5, 2.0, n) for n in (3, 4, 5)}
    first = {n: float(program_store.compiled_call(_moment, xs[n], power=2)[0]) for n in (3, 4)}
    # Three used again after four: four is the least recently used when five comes.
    program_store.compiled_call(_moment, xs[3], power=2)
    program_store.compiled_call(_moment, xs[5], power=2)
    assert [key[3] for key in program_store._programs] == [("float64[3]",), ("float64[5]",)]
    _TRACED.clear()
    assert float(program_store.compiled_call(_moment, xs[4], power=2)[0]) == first[4]
    assert _TRACED == []
    assert [key[3] for key in program_store._programs] == [("float64[5]",), ("float64[4]",)]


def test_without_a_cache_dir_a_process_keeps_as_few_programs(store, monkeypatch):
    """The plain call's programs live in its function's cache: they go as the keys go."""
    monkeypatch.setattr(program_store, "_cache_dir", "")
    monkeypatch.setattr(program_store, "_MAX_PROGRAMS", 2)
    _moment.clear_cache()
    for n in (3, 4, 5, 6, 3):
        x = np.linspace(0.5, 2.0, n)
        total, size = program_store.compiled_call(_moment, x, power=2)
        assert (float(total), int(size)) == (pytest.approx(np.sum(x**2), rel=1e-15), n)
        assert _moment._cache_size() <= 2
    assert len(program_store._programs) == 2


def test_a_read_only_store_runs_the_programs_it_holds_and_traces_the_rest(store, monkeypatch):
    x = np.linspace(0.5, 2.0, 4)
    program_store.compiled_call(_moment, x, power=2)
    (kept,) = _stored(store)

    def read_only(*args, **kwargs):
        raise OSError(errno.EROFS, "Read-only file system")

    monkeypatch.setattr(program_store, "_write_program", read_only)
    monkeypatch.setattr(os, "utime", read_only)
    _fresh_process(monkeypatch)
    _moment.clear_cache()
    _TRACED.clear()
    for power in (2, 3, 3):
        total, size = program_store.compiled_call(_moment, x, power=power)
        assert (float(total), int(size)) == (pytest.approx(np.sum(x**power), rel=1e-15), 4)
    # The stored program ran without tracing; the new one was traced once and not kept.
    assert _TRACED == [3]
    assert _stored(store) == [kept]


def test_a_changed_package_digest_makes_a_new_program(store, monkeypatch):
    """A rebuilt extension (its digest changed) never loads a program an older build traced."""
    x = np.linspace(0.5, 2.0, 7)
    monkeypatch.setattr(program_store, "_package_digest", lambda: "0" * 64)
    program_store.compiled_call(_moment, x, power=2)
    (old,) = _stored(store)

    _fresh_process(monkeypatch)
    monkeypatch.setattr(program_store, "_package_digest", lambda: "1" * 64)
    read = []
    monkeypatch.setattr(program_store, "_read_program", lambda path: read.append(path) or _unreadable())
    program_store.compiled_call(_moment, x, power=2)
    assert old not in read
    assert len(_stored(store)) == 2


@partial(jax.jit, static_argnames=("fns",))
def _applied(x, *, fns):
    return sum(jax.numpy.sum(fn(x)) for fn in fns if callable(fn))


def _square(x):
    return x**2


@pytest.mark.parametrize("fns", [(_square,), ("square", _square)], ids=["function", "name-and-function"])
def test_a_function_as_a_static_argument_is_never_stored(store, fns):
    """A function's repr holds its address: two functions of one name in two
    processes could meet under one key, so such a call is never stored."""
    x = np.arange(4.0)
    assert float(program_store.compiled_call(_applied, x, fns=fns)) == 14.0
    assert not store.exists()


def _unreadable():
    raise FileNotFoundError


def _program_files(store):
    return {p.name: p for p in _stored(store)}


def test_the_store_evicts_the_least_recently_used_beyond_its_size(store, monkeypatch):
    xs = [np.linspace(0.5, 2.0, n) for n in (3, 4, 5)]
    for x in xs:
        program_store.compiled_call(_moment, x, power=2)
    files = sorted(_stored(store), key=lambda p: p.stat().st_mtime_ns)
    sizes = [p.stat().st_size for p in files]
    # Ages set apart beyond the file system's clock resolution: the first stored is
    # the oldest, then the second; reading the first makes it the most recent.
    for age, path in zip((300, 200, 100), files):
        os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns - age * 10**9))
    _fresh_process(monkeypatch)
    program_store.compiled_call(_moment, xs[0], power=2)

    # Room for two of the three old programs and the new one: the least recently
    # used (the second stored) goes.
    monkeypatch.setattr(program_store, "_MAX_STORE_BYTES", sum(sizes) + max(sizes) - min(sizes) // 2)
    program_store.compiled_call(_moment, np.linspace(0.5, 2.0, 6), power=2)
    left = set(_stored(store))
    assert files[1] not in left
    assert {files[0], files[2]} <= left
    assert len(left) == 3
    # A limit below one program keeps the newest alone.
    monkeypatch.setattr(program_store, "_MAX_STORE_BYTES", 1)
    program_store.compiled_call(_moment, np.linspace(0.5, 2.0, 8), power=2)
    (newest,) = _stored(store)
    assert program_store._read_program(newest).in_avals[0].shape == (8,)


class _Pair(NamedTuple):
    a: jax.Array
    b: jax.Array


@jax.jit
def _pair_sum(pair, scale):
    return sum(jax.tree.leaves(pair)) * scale


def test_pytree_arguments_are_stored_by_their_structure(store, monkeypatch):
    pair = _Pair(np.arange(3.0), np.ones(3))
    first = program_store.compiled_call(_pair_sum, pair, 2.0)
    _fresh_process(monkeypatch)
    again = program_store.compiled_call(_pair_sum, pair, 2.0)
    np.testing.assert_array_equal(first, [2.0, 4.0, 6.0])
    np.testing.assert_array_equal(again, first)
    # A plain tuple of the same arrays is another structure: another program.
    program_store.compiled_call(_pair_sum, (pair.a, pair.b), 2.0)
    assert len(_stored(store)) == 2


@partial(jax.jit, static_argnames=("width",))
def _native_normals(key, area, *, width):
    z_area, e_unit = native.unit_normals(key, area, width)
    return z_area, e_unit.sum(axis=1)


def test_a_program_calling_the_native_kernel_is_stored_and_loaded(store, monkeypatch):
    key, area = jax.random.PRNGKey(3), np.array([4, 0, 9], dtype=np.int32)
    expected = _native_normals(key, area, width=5)
    first = program_store.compiled_call(_native_normals, key, area, width=5)
    assert len(_stored(store)) == 1

    _fresh_process(monkeypatch)
    stored = []
    read = program_store._read_program
    monkeypatch.setattr(program_store, "_read_program", lambda path: stored.append(path) or read(path))
    again = program_store.compiled_call(_native_normals, key, area, width=5)
    assert stored == _stored(store)
    for result in (first, again):
        for got, want in zip(result, expected):
            np.testing.assert_array_equal(got, want)


FITS = """
import json, sys
import numpy as np
import polars as pl
from jax import monitoring
from orvo import Cat
from orvo_sae import AreaLevel, UnitLevel

events = []
monitoring.register_event_listener(lambda event, **_: events.append(event))

rng = np.random.default_rng(5)
area = np.repeat(np.arange(1, 11), 6)
x = rng.normal(size=area.size)
y = 1.0 + 0.5 * x + rng.normal(0, 0.7, 10)[area - 1] + rng.normal(size=area.size)
sample = pl.DataFrame({"area": area, "y": y, "x": x})
census = pl.DataFrame({"area": np.repeat(np.arange(1, 11), 20), "x": rng.normal(size=200)})
milk = pl.read_csv(sys.argv[1])

out = {}
for method in ("REML", "ML"):
    fh = AreaLevel(milk).fh("yi", x=[Cat("MajorArea")], area="SmallArea", variance="var",
                            method=method).to_dict()
    eblup = UnitLevel(sample).eblup("y", ["x"], "area", census, method=method).to_dict()
    out[method] = [fh, eblup]
out["EBP"] = UnitLevel(sample.with_columns(pl.col("y").exp())).ebp(
    "y", x=["x"], area="area", pop_data=census, transformation="log", threshold=2.0, n_mc=20, n_reps=4,
    rstate=3,
).to_dict()
print(json.dumps({
    "fits": out,
    "compiled": events.count("/jax/compilation_cache/compile_requests_use_cache"),
    "cache_hits": events.count("/jax/compilation_cache/cache_hits"),
}, default=str))
"""


def _numbers(tree):
    """Every number of a result mapping, in order."""
    if isinstance(tree, dict):
        return [v for key in tree for v in _numbers(tree[key])]
    if isinstance(tree, list):
        return [v for item in tree for v in _numbers(item)]
    return [tree] if isinstance(tree, float) else []


def test_fits_are_the_same_with_a_new_a_stored_and_no_program(run_python):
    def fits(env=None):
        done = run_python(FITS, args=[str(MILK)], env=env)
        return json.loads(done.stdout.strip().splitlines()[-1])

    store = run_python.home / ".cache" / "orvo_sae" / "jax_cache" / program_store._PROGRAM_DIR
    new = fits()
    programs = sorted(p.name for p in store.iterdir())
    # The Fay-Herriot and nested-error fitters, each by REML and ML, and the
    # nested-error analytical MSE (the same program after either fit); the EBP's
    # point estimates and bootstrap (its fit, on a sample of the same shapes, is the
    # nested-error REML program itself).
    assert len(programs) == 7
    stored = fits()
    assert sorted(p.name for p in store.iterdir()) == programs
    # A stored program's compilation is found in JAX's persistent cache.
    assert stored["cache_hits"] == stored["compiled"] > 0
    plain = fits(env={"JAX_COMPILATION_CACHE_DIR": ""})

    reference = _numbers(plain["fits"])
    assert len(reference) > 100
    for run in (new, stored):
        np.testing.assert_allclose(_numbers(run["fits"]), reference, rtol=1e-12, atol=1e-14)
