"""Importing the package root: cache directory, JAX environment defaults, lazy names."""

import json
import re

import pytest

DUMP_ENV = """
import json, os, sys
{prelude}
import orvo_sae
names = {names!r}
print(json.dumps({{n: os.environ.get(n) for n in names}}))
"""

NAMES = (
    "JAX_ENABLE_X64",
    "JAX_COMPILATION_CACHE_DIR",
    "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS",
    "JAX_TRACEBACK_FILTERING",
    "JAX_COMPILATION_CACHE_MAX_SIZE",
)


def _env_after_import(run_python, prelude="", env=None):
    done = run_python(DUMP_ENV.format(prelude=prelude, names=NAMES), env=env)
    return json.loads(done.stdout)


def test_import_writes_defaults_and_creates_cache_dir(run_python):
    cache = run_python.home / ".cache" / "orvo_sae" / "jax_cache"
    assert _env_after_import(run_python) == {
        "JAX_ENABLE_X64": "1",
        "JAX_COMPILATION_CACHE_DIR": str(cache),
        "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS": "0.0",
        "JAX_TRACEBACK_FILTERING": "tracebackhide",
        "JAX_COMPILATION_CACHE_MAX_SIZE": "536870912",
    }
    assert cache.is_dir()


def test_cache_size_limit_needs_filelock(run_python):
    # A None entry in sys.modules makes find_spec report the module absent.
    env = _env_after_import(run_python, prelude="sys.modules['filelock'] = None")
    assert env["JAX_COMPILATION_CACHE_MAX_SIZE"] is None
    assert env["JAX_ENABLE_X64"] == "1"


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("value", ["", "user-value"])
def test_user_values_win(run_python, name, value):
    assert _env_after_import(run_python, env={name: value})[name] == value


def test_cache_dir_is_made_even_when_jax_points_elsewhere(run_python, tmp_path):
    elsewhere = str(tmp_path / "elsewhere")
    env = _env_after_import(run_python, env={"JAX_COMPILATION_CACHE_DIR": elsewhere})
    assert env["JAX_COMPILATION_CACHE_DIR"] == elsewhere
    assert (run_python.home / ".cache" / "orvo_sae" / "jax_cache").is_dir()


def test_import_is_cheap_and_runs_once(run_python):
    done = run_python(
        """
        import os, sys
        import orvo_sae
        del os.environ["JAX_ENABLE_X64"]
        import orvo_sae
        heavy = sorted(m for m in sys.modules
                       if m.split(".")[0] in {"jax", "numpy", "polars"} or m.startswith("orvo_sae."))
        print(heavy, os.environ.get("JAX_ENABLE_X64"))
        """
    )
    assert done.stdout.split() == ["[]", "None"]


def test_public_names(run_python):
    done = run_python(
        """
        import orvo_sae
        print(dir(orvo_sae))
        print(orvo_sae.__all__)
        print(orvo_sae.__version__)
        try:
            orvo_sae.Foo
        except AttributeError as exc:
            print(exc)
        """
    )
    assert done.stdout.splitlines() == [
        "['AreaLevel', 'FixedEffect', 'Indicator', 'OptimizationResult', 'RandomEffect', "
        "'SAEPred', 'SAEResults', 'SAEStats', 'UnitLevel', 'warmup']",
        "['AreaLevel', 'UnitLevel', 'Indicator', 'SAEStats', 'SAEPred', 'FixedEffect', "
        "'RandomEffect', 'SAEResults', 'OptimizationResult', 'warmup']",
        "0.4.1",
        "module 'orvo_sae' has no attribute 'Foo'",
    ]


def test_lazy_name_is_resolved_once_without_jax(run_python):
    done = run_python(
        """
        import sys
        import orvo_sae
        assert "Indicator" not in vars(orvo_sae)
        from orvo_sae import Indicator
        assert vars(orvo_sae)["Indicator"] is Indicator
        assert Indicator.__module__ == "orvo_sae.core.enumerations"
        print("orvo_sae.core" in sys.modules, "orvo_sae.core.containers" in sys.modules,
              "orvo_sae.core.enumerations" in sys.modules, "jax" in sys.modules)
        """
    )
    assert done.stdout.split() == ["True", "True", "True", "False"]


def test_failed_import_leaves_nothing_and_can_be_retried(run_python):
    # A module without a spec in sys.modules makes find_spec raise ValueError.
    done = run_python(
        """
        import os, sys, traceback, types
        sys.modules["filelock"] = types.ModuleType("filelock")
        try:
            import orvo_sae
        except ValueError:
            print(traceback.format_exc())
        print("in sys.modules:", "orvo_sae" in sys.modules)
        del sys.modules["filelock"]
        import orvo_sae
        print("size limit:", os.environ["JAX_COMPILATION_CACHE_MAX_SIZE"])
        importers = [f for f in sys.meta_path if type(f).__name__ == "EmbeddedImporter"]
        print("importers:", len(importers))
        """
    )
    out = done.stdout
    # The traceback names the root's own source line.
    assert "orvo_sae/__init__.py" in out
    assert 'if importlib.util.find_spec("filelock") is not None:' in out
    assert "in sys.modules: False" in out
    assert "size limit: 536870912" in out
    assert "importers: 1" in out


def test_star_import_resolves_every_public_name(run_python):
    done = run_python(
        """
        import sys
        from orvo_sae import *
        import orvo_sae
        print(all(globals()[name] is vars(orvo_sae)[name] for name in orvo_sae.__all__))
        print(AreaLevel.__module__, UnitLevel.__module__, OptimizationResult.__module__)
        # The function replaced the submodule's binding on the package; the module stays importable.
        print(warmup.__module__, type(warmup).__name__, type(sys.modules["orvo_sae.warmup"]).__name__)
        """
    )
    assert done.stdout.splitlines() == [
        "True",
        "orvo_sae.models.area orvo_sae.models.unit orvo_sae.core.containers",
        "orvo_sae.warmup function module",
    ]


def test_help_documents_every_public_name(run_python):
    out = run_python("import orvo_sae; help(orvo_sae)").stdout
    assert out.startswith("Help on package orvo_sae:")
    for name in ("AreaLevel", "UnitLevel", "Indicator", "SAEStats", "SAEPred", "FixedEffect",
                 "RandomEffect", "SAEResults", "OptimizationResult"):
        assert f"    class {name}(" in out
    # 3.13 writes a long signature one parameter a line, 3.12 on one line.
    assert re.search(r"\n    warmup\(\s*data: 'pl.DataFrame \| pl.LazyFrame \| None' = None,\s*\*,", out)
    assert "Run every estimator path once, populating the persistent compile cache." in out
    assert "VERSION\n    0.4.1\n" in out
