"""The models package: JAX configured once a model class is used, both classes importable."""

import json

import pytest

# JAX is imported first, as many callers do: it then reads none of the environment
# defaults that the package root writes, so only the models package can set JAX up.
JAX_SETTINGS = """
import json, os, sys
{prelude}
import jax
import orvo_sae
{between}
import orvo_sae.models as models
print(json.dumps({{
    "cache_dir_var": models._cache_dir,
    "x64": jax.config.jax_enable_x64,
    "cache_dir": jax.config.jax_compilation_cache_dir,
    "min_compile_secs": jax.config.jax_persistent_cache_min_compile_time_secs,
    "max_size": jax.config.jax_compilation_cache_max_size,
}}))
"""


def _jax_settings(run_python, prelude="", between="", env=None):
    code = JAX_SETTINGS.format(prelude=prelude, between=between)
    return json.loads(run_python(code, env=env).stdout.splitlines()[-1])


def test_settings_with_the_default_cache_dir(run_python):
    cache = str(run_python.home / ".cache" / "orvo_sae" / "jax_cache")
    settings = _jax_settings(run_python, env={"JAX_ENABLE_X64": "0"})
    assert settings == {
        "cache_dir_var": cache,
        "x64": True,
        "cache_dir": cache,
        "min_compile_secs": 0.0,
        "max_size": 536870912,
    }


def test_size_limit_needs_filelock(run_python):
    settings = _jax_settings(run_python, prelude="sys.modules['filelock'] = None")
    assert (
        settings["cache_dir"] == settings["cache_dir_var"] and settings["min_compile_secs"] == 0.0
    )
    assert settings["max_size"] == -1


@pytest.mark.parametrize(
    "env, between, cache_dir_var",
    [
        ({"JAX_COMPILATION_CACHE_DIR": ""}, "", ""),
        ({}, "del os.environ['JAX_COMPILATION_CACHE_DIR']", None),
    ],
    ids=["empty", "not-set"],
)
def test_no_cache_settings_without_a_cache_dir(run_python, env, between, cache_dir_var):
    settings = _jax_settings(run_python, between=between, env=env)
    assert settings["cache_dir_var"] == cache_dir_var
    assert settings["x64"] is True
    assert not settings["cache_dir"]
    assert settings["min_compile_secs"] != 0.0 and settings["max_size"] == -1


# A small fit, run in a fresh process and here.
SMALL_FIT = """
import numpy as np
import polars as pl
from orvo_sae import UnitLevel

rng = np.random.default_rng(0)
area = np.repeat(np.arange(12), 8)
x = rng.normal(size=area.size)
y = 1.0 + 2.0 * x + rng.normal(0, 0.7, 12)[area] + rng.normal(size=area.size)
sample = pl.DataFrame({"area": area, "x": x, "y": y})
result = UnitLevel(sample).eblup("y", "x", "area", sample)
"""


def test_jax_imported_first_still_gives_64_bit_fits_and_fills_the_cache(run_python):
    code = (
        "import jax\n"
        + SMALL_FIT
        + "print(jax.numpy.zeros(1).dtype, result.stats.sigma_u, result.prediction[0].pred)"
    )
    dtype, sigma_u, pred = run_python(code, env={"JAX_ENABLE_X64": "0"}).stdout.split()
    assert dtype == "float64"
    assert any((run_python.home / ".cache" / "orvo_sae" / "jax_cache").iterdir())
    here = {}
    exec(SMALL_FIT, here)
    # A 32-bit fit would differ from this process's 64-bit one far beyond 1e-10.
    assert float(sigma_u) == pytest.approx(here["result"].stats.sigma_u, rel=1e-10)
    assert float(pred) == pytest.approx(here["result"].prediction[0].pred, rel=1e-10)


def test_either_class_loads_both_model_modules(run_python):
    code = """
    import sys
    from orvo_sae.models import AreaLevel
    import orvo_sae, orvo_sae.models
    print("orvo_sae.models.unit" in sys.modules, orvo_sae.models.__all__, orvo_sae.UnitLevel.__module__)
    """
    assert run_python(code).stdout.split(maxsplit=1) == [
        "True",
        "['AreaLevel', 'UnitLevel'] orvo_sae.models.unit\n",
    ]


def test_area_module_offers_a_local_population_parameter_without_the_parent_one():
    from orvo_sae.models import area

    assert area.PopParam.MEAN == "Mean"
    assert [str(m) for m in area.PopParam] == ["Mean", "Total", "Proportion", "Ratio", "Median"]
