"""Fit programs kept across processes beside the compile cache: one program per function,
static arguments and argument types; a damaged or unusable store is the plain call; fits
are the same with and without it."""

import hashlib
import importlib.util
import json
from functools import partial
from pathlib import Path

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import orvo_sae.models as models  # noqa: E402

MILK = Path(__file__).parent / "data" / "milk.csv"
# JAX serialises programs with the optional `flatbuffers`; without it nothing is stored.
needs_flatbuffers = pytest.mark.skipif(
    importlib.util.find_spec("flatbuffers") is None, reason="flatbuffers is not installed"
)


_TRACED = []


@partial(jax.jit, static_argnames=("power",))
def _moment(x, *, power):
    _TRACED.append(power)
    return jax.numpy.sum(x**power), x.shape[0]


@pytest.fixture
def store(tmp_path, monkeypatch):
    """An empty compile cache directory for `_compiled_call`, and no program in memory."""
    monkeypatch.setattr(models, "_cache_dir", str(tmp_path))
    monkeypatch.setattr(models, "_programs", {})
    return tmp_path / models._PROGRAM_DIR


def _stored(store):
    return sorted(store.glob(f"*{models._PROGRAM_SUFFIX}"))


def _fresh_process(monkeypatch):
    monkeypatch.setattr(models, "_programs", {})


@needs_flatbuffers
def test_a_new_shape_or_static_argument_makes_a_new_program(store, monkeypatch):
    x3, x4 = np.arange(1.0, 4.0), np.arange(1.0, 5.0)
    calls = [(x3, 2), (x4, 2), (x3, 3), (x3.astype(np.float32), 2)]
    for n, (x, power) in enumerate(calls, start=1):
        assert models._compiled_call(_moment, x, power=power) == (np.sum(x**power), x.size)
        assert len(_stored(store)) == n
    # A later process finds each program under its own key, never a neighbour's.
    _fresh_process(monkeypatch)
    for x, power in reversed(calls):
        total, size = models._compiled_call(_moment, x, power=power)
        assert (float(total), int(size)) == (np.sum(x**power), x.size)
    assert len(_stored(store)) == len(calls)


@needs_flatbuffers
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
    models._compiled_call(_moment, x, power=3)
    (path,) = _stored(store)
    good = path.read_bytes()
    path.write_bytes(damage(good))

    _fresh_process(monkeypatch)
    total, _ = models._compiled_call(_moment, x, power=3)
    assert float(total) == pytest.approx(np.sum(x**3), rel=1e-15)
    # Stored anew, whole: the next process loads it.
    assert [str(a) for a in models._read_program(path).in_avals] == ["float64[6]"]


@pytest.mark.parametrize("unusable", ["no flatbuffers", "a file in the way", "not exportable"])
def test_an_unusable_store_is_the_plain_call(store, monkeypatch, unusable):
    x = np.linspace(0.5, 2.0, 5)
    if unusable == "no flatbuffers":
        monkeypatch.setattr(models, "_can_serialise", lambda: False)
    elif unusable == "a file in the way":
        store.write_text("not a directory")
    else:
        def fails(*args, **kwargs):
            raise TypeError("cannot export")

        monkeypatch.setattr(jax.export, "export", fails)
    _moment.clear_cache()
    _TRACED.clear()
    for power in (2, 2, 4):
        total, size = models._compiled_call(_moment, x, power=power)
        assert (float(total), int(size)) == (pytest.approx(np.sum(x**power), rel=1e-15), 5)
    # Each program is traced once, as without a store.
    assert _TRACED == [2, 4]
    assert not store.is_dir()


def test_without_a_cache_dir_nothing_is_stored(store, monkeypatch):
    monkeypatch.setattr(models, "_cache_dir", "")
    x = np.ones(3)
    assert models._compiled_call(_moment, x, power=2)[1] == 3
    assert not store.exists()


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


@needs_flatbuffers
def test_fits_are_the_same_with_a_new_a_stored_and_no_program(run_python):
    def fits(env=None):
        done = run_python(FITS, args=[str(MILK)], env=env)
        return json.loads(done.stdout.strip().splitlines()[-1])

    store = run_python.home / ".cache" / "orvo_sae" / "jax_cache" / models._PROGRAM_DIR
    new = fits()
    programs = sorted(p.name for p in store.iterdir())
    # The Fay-Herriot and nested-error fitters, each by REML and ML.
    assert len(programs) == 4
    stored = fits()
    assert sorted(p.name for p in store.iterdir()) == programs
    # A stored program's compilation is found in JAX's persistent cache.
    assert stored["cache_hits"] == stored["compiled"] > 0
    plain = fits(env={"JAX_COMPILATION_CACHE_DIR": ""})

    reference = _numbers(plain["fits"])
    assert len(reference) > 100
    for run in (new, stored):
        np.testing.assert_allclose(_numbers(run["fits"]), reference, rtol=1e-12, atol=1e-14)
