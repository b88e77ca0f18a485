"""A compile cache that cannot be used: the package imports and fits all the same, with at
most one warning that says why, whatever JAX_COMPILATION_CACHE_DIR says."""

import json
from pathlib import Path

import pytest

MILK = Path(__file__).parent / "data" / "milk.csv"

# Every warning and every log record of WARNING or above, from the import to the end of
# a small fit, after a prelude that takes the cache away.
SMALL_FIT = """
import json, logging, os, sys, warnings

seen = []

class Keep(logging.Handler):
    def emit(self, record):
        seen.append(record.getMessage())

logging.getLogger().addHandler(Keep(logging.WARNING))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    # JAX imported after the root reads the defaults the root wrote.
    import orvo_sae
    from jax import monitoring

    events = []
    monitoring.register_event_listener(lambda event, **_: events.append(event))
    import polars as pl
    from orvo import Cat
    from orvo_sae import AreaLevel

    milk = pl.read_csv(sys.argv[1])
    fits = {
        method: AreaLevel(milk).fh("yi", x=[Cat("MajorArea")], area="SmallArea", variance="var", method=method)
        for method in sys.argv[2:]
    }
print(json.dumps({
    "warnings": [f"{w.category.__name__}: {w.message}" for w in caught] + seen,
    "warned_from": [w.filename for w in caught],
    "fits": {method: fit.to_dict() for method, fit in fits.items()},
    "cache_var": os.environ.get("JAX_COMPILATION_CACHE_DIR"),
    "cache_hits": events.count("/jax/compilation_cache/cache_hits"),
}, default=str))
"""

NO_HOME = """
import pathlib

def no_home(cls):
    raise RuntimeError("Could not determine home directory.")

pathlib.Path.home = classmethod(no_home)
"""

# Root can write anywhere: a read-only directory is one whose files cannot be opened
# for writing (JAX's lock file and the program store open theirs so).
READ_ONLY = """
import errno, os
real_open = os.open

def read_only(path, flags, *args, **kwargs):
    writes = flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT)
    if writes and os.fspath(path).startswith(os.environ["JAX_COMPILATION_CACHE_DIR"]):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), path)
    return real_open(path, flags, *args, **kwargs)

os.open = read_only
"""


@pytest.fixture(scope="module")
def reference_fits():
    """The same fits in this process: a fit runs the same to the bit with any cache or none."""
    import polars as pl
    from orvo import Cat

    from orvo_sae import AreaLevel

    milk = pl.read_csv(MILK)
    fits = {
        method: AreaLevel(milk).fh("yi", x=[Cat("MajorArea")], area="SmallArea", variance="var", method=method)
        for method in ("REML", "ML")
    }
    return json.loads(json.dumps({method: fit.to_dict() for method, fit in fits.items()}, default=str))


@pytest.fixture
def unwritable_home(tmp_path):
    """A home directory in which nothing can be made, even by root: a regular file."""
    home = tmp_path / "home-file"
    home.write_text("a file where the home directory should be")
    return home


def _small_fits(run_python, env, prelude="", methods=("REML",)):
    done = run_python(prelude + SMALL_FIT, args=[str(MILK), *methods], env=env)
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "cache_var, prelude, warned",
    [
        pytest.param(None, "", "its directory in the home directory cannot be made", id="unset"),
        pytest.param(None, NO_HOME, "Could not determine home directory", id="no-home"),
        pytest.param("", "", None, id="switched-off"),
        pytest.param("{home}/cache", "", "its directory {home}/cache cannot be made", id="unusable"),
    ],
)
def test_without_a_usable_cache_the_package_imports_and_fits(
    run_python, unwritable_home, reference_fits, cache_var, prelude, warned
):
    env = {"HOME": str(unwritable_home)}
    if cache_var is not None:
        env["JAX_COMPILATION_CACHE_DIR"] = cache_var.format(home=unwritable_home)
    run = _small_fits(run_python, env, prelude)
    assert run["fits"] == {"REML": reference_fits["REML"]}
    if warned is None:
        assert run["warnings"] == []
    else:
        (warning,) = run["warnings"]
        assert warning.startswith("RuntimeWarning: orvo_sae's compile cache is off: ")
        assert warned.format(home=unwritable_home) in warning
        assert "point JAX_COMPILATION_CACHE_DIR at a writable directory" in warning
        # The caller's own code, not the package or the import system.
        assert run["warned_from"] == ["<string>"]
    # An unusable default is not handed on, to JAX or to child processes.
    assert run["cache_var"] == env.get("JAX_COMPILATION_CACHE_DIR")


def test_a_cache_elsewhere_serves_an_unwritable_home_and_read_only_it_still_serves(
    run_python, unwritable_home, reference_fits, tmp_path
):
    cache = tmp_path / "cache"
    env = {"HOME": str(unwritable_home), "JAX_COMPILATION_CACHE_DIR": str(cache)}
    filled = _small_fits(run_python, env)
    assert filled["warnings"] == [] and filled["fits"] == {"REML": reference_fits["REML"]}
    kept = sorted(p.relative_to(cache) for p in cache.rglob("*"))
    assert any(p.name.endswith("-cache") for p in kept)

    # The REML fit is in the cache, the ML fit is new.
    read_only = _small_fits(run_python, env, READ_ONLY, methods=("REML", "ML"))
    assert read_only["fits"] == reference_fits
    (warning,) = read_only["warnings"]
    assert warning.startswith(f"RuntimeWarning: orvo_sae's compile cache {cache} is read-only")
    # It served what it holds, and nothing was added (JAX would have warned at each try).
    assert read_only["cache_hits"] > 0
    assert sorted(p.relative_to(cache) for p in cache.rglob("*")) == kept
