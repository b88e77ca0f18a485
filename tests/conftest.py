import os
import subprocess
import sys
import textwrap

import polars as pl
import pytest

# The models package switches JAX to 64-bit when it loads; kernel tests import
# kernels directly, so they need the same before JAX is first imported.
os.environ.setdefault("JAX_ENABLE_X64", "1")

JAX_DEFAULTS = (
    "JAX_ENABLE_X64",
    "JAX_COMPILATION_CACHE_DIR",
    "JAX_PERSISTENT_CACHE_MIN_COMPILE_TIME_SECS",
    "JAX_TRACEBACK_FILTERING",
    "JAX_COMPILATION_CACHE_MAX_SIZE",
)


@pytest.fixture
def run_python(tmp_path):
    """Run Python code in a fresh interpreter whose HOME is a temporary folder
    and whose environment holds none of the JAX defaults the package writes."""
    home = tmp_path / "home"
    home.mkdir()

    def run(code="", *, args=(), env=None, module=None, check=True):
        environ = {k: v for k, v in os.environ.items() if k not in JAX_DEFAULTS}
        environ["HOME"] = str(home)
        environ.update(env or {})
        command = [sys.executable, "-P"]
        command += ["-m", module] if module else ["-c", textwrap.dedent(code)]
        done = subprocess.run(
            [*command, *args], env=environ, cwd=tmp_path, capture_output=True, text=True, timeout=300
        )
        if check and done.returncode != 0:
            raise AssertionError(f"exit {done.returncode}\n{done.stdout}\n{done.stderr}")
        return done

    run.home = home
    return run


@pytest.fixture
def unread_frame():
    """Frames of a given schema whose rows must never be read: reading one records it
    and fails, and the test fails afterwards too, should the fit have swallowed that."""
    reads = []

    def rows():
        reads.append("read")
        raise AssertionError("the data was read")

    yield lambda schema: pl.defer(rows, schema=schema)
    assert reads == []
