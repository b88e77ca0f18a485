"""What the build puts into the extension: bytecode only the building interpreter
may run, code compiled without optimisation, and no C++ runtime to load."""

import importlib
import importlib.util
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import orvo_sae

EXTENSION = pathlib.Path(orvo_sae.__file__)
REPO = pathlib.Path(__file__).resolve().parents[1]
MAGIC = importlib.util.MAGIC_NUMBER


def test_extension_built_by_another_interpreter_refuses_to_load(run_python, tmp_path):
    # Another build of the table differs only in the recorded magic number.
    blob = EXTENSION.read_bytes()
    assert blob.count(MAGIC) == 1
    here = int.from_bytes(MAGIC[:2], "little")
    foreign_magic = (here - 1).to_bytes(2, "little") + MAGIC[2:]
    folder = tmp_path / "foreign" / "orvo_sae"
    folder.mkdir(parents=True)
    (folder / EXTENSION.name).write_bytes(blob.replace(MAGIC, foreign_magic))
    done = run_python(
        """
        import sys
        try:
            import orvo_sae
        except ImportError as exc:
            print(exc)
        print("orvo_sae" in sys.modules, [type(f).__name__ for f in sys.meta_path].count("EmbeddedImporter"))
        """,
        env={"PYTHONPATH": str(folder.parent)},
    )
    message, state = done.stdout.splitlines()
    assert f"magic number {here - 1}" in message
    assert f"(magic number {here})" in message
    assert "rebuild and reinstall orvo-sae with this interpreter" in message
    assert state == "False 0"


def test_docstrings_survive_in_the_embedded_code():
    assert orvo_sae.__doc__.startswith("Small area estimation")
    containers = importlib.import_module("orvo_sae.core.containers")
    assert inspect.getdoc(containers.enc_hook).startswith("Encode the NumPy and Polars values")


def test_embedded_table_does_not_depend_on_the_build_optimisation_level(tmp_path):
    script, src = REPO / "native" / "embed_modules.py", REPO / "src" / "orvo_sae"
    if not script.is_file() or not src.is_dir():
        pytest.skip("no source tree next to the tests")
    tables = []
    for optimize in ("", "2"):
        out, stubs = tmp_path / f"table-{optimize or 0}.cpp", tmp_path / f"stubs-{optimize or 0}"
        env = {k: v for k, v in os.environ.items() if k != "PYTHONOPTIMIZE"}
        if optimize:
            env["PYTHONOPTIMIZE"] = optimize
        subprocess.run([sys.executable, str(script), str(src), str(out), str(stubs)], env=env, check=True)
        tables.append(out.read_text())
    assert tables[0] == tables[1]


def test_import_does_not_load_the_cpp_runtime(run_python):
    if not pathlib.Path("/proc/self/maps").is_file():
        pytest.skip("needs /proc/self/maps")
    done = run_python(
        """
        def cpp_runtime_loaded():
            with open("/proc/self/maps") as maps:
                return any("libstdc++" in line for line in maps)

        before = cpp_runtime_loaded()
        import orvo_sae
        print(before, cpp_runtime_loaded())
        """
    )
    before, after = done.stdout.split()
    assert after == before
