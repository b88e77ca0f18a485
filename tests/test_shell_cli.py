"""`python -m orvo_sae`: the welcome text and the version line."""

import pytest

WELCOME = [
    "Welcome to orvo-sae!",
    "This is the Small Area Estimation package.",
    "Use `python -m orvo_sae --version` for version info.",
]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), WELCOME),
        (("--help",), WELCOME),
        (("-V",), WELCOME),
        (("--VERSION",), WELCOME),
        (("x", "--version"), WELCOME),
        (("--version",), ["orvo-sae version 0.4.1"]),
        (("--version", "extra", "args"), ["orvo-sae version 0.4.1"]),
    ],
)
def test_command_output(run_python, args, expected):
    done = run_python(module="orvo_sae", args=args)
    assert done.stdout.splitlines() == expected
    assert done.returncode == 0
    # The root ran first, as for any import of the package.
    assert (run_python.home / ".cache" / "orvo_sae" / "jax_cache").is_dir()


RUN_MAIN_WITHOUT_METADATA = """
import importlib.metadata, sys
import orvo_sae

def missing(name):
    raise importlib.metadata.PackageNotFoundError(name)

importlib.metadata.version = missing
code = orvo_sae.__loader__.get_code("orvo_sae.__main__")
if {break_package}:
    sys.modules["orvo_sae"] = None  # `import orvo_sae` now fails
sys.argv = ["orvo_sae", "--version"]
exec(code, {{"__name__": "__main__"}})
"""


@pytest.mark.parametrize(
    "break_package, expected", [(False, "orvo-sae version 0.4.1"), (True, "orvo-sae version unknown")]
)
def test_version_without_distribution_metadata(run_python, break_package, expected):
    done = run_python(RUN_MAIN_WITHOUT_METADATA.format(break_package=break_package))
    assert done.stdout.splitlines() == [expected]


def test_importing_main_prints_nothing(run_python):
    done = run_python("import orvo_sae.__main__ as m; print(m.main.__module__)")
    assert done.stdout.splitlines() == ["orvo_sae.__main__"]
