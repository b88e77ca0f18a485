"""The set-up scripts: a Python older than 3.12 gets one line, scripts/test checks every
interpreter before it builds, and scripts/example keeps its environment while nothing it
is made from changed. They run on a copy of the scripts beside a small stand-in source
tree, so nothing is built."""

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"

pytestmark = pytest.mark.skipif(not (SCRIPTS / "lib.sh").is_file(), reason="no source tree next to the tests")

# What an environment is made from, and what it is not.
TREE = {
    "src/orvo_sae/__init__.py": "x = 1\n",
    "native/loader.cpp": "int x;\n",
    "CMakeLists.txt": "project(x)\n",
    "pyproject.toml": "[project]\n",
    "orvo-standin/pyproject.toml": "[project]\n",
    "orvo-standin/src/orvo/__init__.py": "y = 1\n",
    "examples/fh_milk.py": "print()\n",
    "tests/test_x.py": "",
    "README.md": "",
}


# The variables of the build that the digest of an environment holds.
BUILD_VARIABLES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")


def _is_build_variable(name):
    return name in BUILD_VARIABLES or name.startswith(("CMAKE_", "SKBUILD_"))


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    for name, text in TREE.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    shutil.copytree(SCRIPTS, root / "scripts")
    return root


@pytest.fixture(params=["git", "plain"])
def layout(request, repo):
    """The tree as a git checkout with the repository's own ignore rules, its files
    added, or as a plain folder (an unpacked archive, say)."""
    if request.param == "git":
        if shutil.which("git") is None:
            pytest.skip("no git here")
        shutil.copy(SCRIPTS.parent / ".gitignore", repo / ".gitignore")
        for command in (["git", "init", "-q"], ["git", "add", "-A"]):
            subprocess.run(command, cwd=repo, check=True, capture_output=True)
    return request.param


def _run(command, *, env=None, cwd=None):
    environ = {
        k: v for k, v in os.environ.items() if k not in ("PYTHON", "TEST_PYTHONS") and not _is_build_variable(k)
    }
    environ.update(env or {})
    return subprocess.run(command, env=environ, cwd=cwd, capture_output=True, text=True, timeout=120)


def _old_python():
    """An interpreter older than 3.12: pyenv's 3.11, else one on the PATH."""
    candidates = []
    if shutil.which("pyenv"):
        root = _run(["pyenv", "root"]).stdout.strip()
        candidates += sorted(glob.glob(f"{root}/versions/3.11*/bin/python3"))
    candidates += filter(None, [shutil.which("python3.11")])
    return candidates[0] if candidates else None


@pytest.mark.parametrize("script", ["example", "test", "dev"])
def test_a_python_older_than_3_12_gets_one_line(repo, script):
    old = _old_python()
    if old is None:
        pytest.skip("no Python 3.11 here")
    version = _run([old, "-c", "import platform; print(platform.python_version())"]).stdout.strip()
    done = _run([str(repo / "scripts" / script)], env={"PYTHON": old})
    assert done.returncode == 1
    assert done.stderr == f"Python 3.12 or newer is needed: {old} is Python {version}\n"
    assert done.stdout == ""
    assert not list(repo.glob(".venv*"))


# make_env stands in for the build: it says so and links the interpreter.
KEPT_ENV = """
set -euo pipefail
source "$1/scripts/lib.sh"
make_env() {
    echo "built with $1"
    mkdir -p "$2/bin"
    ln -sf "$1" "$2/bin/python"
    [ -z "${FAIL_BUILD:-}" ]
}
kept_env "$2" "$ROOT/.venv"
"""


def _kept_env(repo, python=sys.executable, env=None):
    # No repository around the temporary tree is taken for its own.
    env = {"GIT_CEILING_DIRECTORIES": str(repo.parent), **(env or {})}
    return _run(["bash", "-c", KEPT_ENV, "kept_env", str(repo), python], env=env)


def _edit(path, text="changed\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# Rebuilt in a plain folder, which has no ignore rules, but not in a git checkout.
IGNORED = {"git": False, "plain": True}


@pytest.mark.parametrize(
    "change, rebuilt",
    [
        (lambda repo: None, False),
        (lambda repo: _edit(repo / "src/orvo_sae/__init__.py"), True),
        (lambda repo: _edit(repo / "src/orvo_sae/models/new.py"), True),
        (lambda repo: (repo / "src/orvo_sae/__init__.py").rename(repo / "src/orvo_sae/main.py"), True),
        (lambda repo: (repo / "src/orvo_sae/__init__.py").unlink(), True),
        (lambda repo: _edit(repo / "native/loader.cpp"), True),
        (lambda repo: _edit(repo / "CMakeLists.txt"), True),
        (lambda repo: _edit(repo / "pyproject.toml"), True),
        (lambda repo: _edit(repo / "orvo-standin/src/orvo/__init__.py"), True),
        # make_env lives in lib.sh; the other scripts only call it or build elsewhere.
        (lambda repo: _edit(repo / "scripts/lib.sh", (repo / "scripts/lib.sh").read_text() + "#\n"), True),
        (lambda repo: _edit(repo / "scripts/example", (repo / "scripts/example").read_text() + "#\n"), False),
        (lambda repo: _edit(repo / "scripts/test", (repo / "scripts/test").read_text() + "#\n"), False),
        (lambda repo: _edit(repo / "scripts/dev", (repo / "scripts/dev").read_text() + "#\n"), False),
        # Build output, caches and files the build does not read.
        (lambda repo: _edit(repo / "orvo-standin/build/lib/orvo/__init__.py"), False),
        (lambda repo: _edit(repo / "orvo-standin/src/orvo_standin.egg-info/PKG-INFO"), False),
        (lambda repo: _edit(repo / "src/orvo_sae/__pycache__/__init__.cpython-313.pyc"), False),
        (lambda repo: _edit(repo / "src/orvo_sae/core/stale.pyc"), IGNORED),
        (lambda repo: _edit(repo / "native/.pytest_cache/v/cache/lastfailed"), IGNORED),
        (lambda repo: _edit(repo / "examples/fh_milk.py"), False),
        (lambda repo: _edit(repo / "tests/test_x.py"), False),
        (lambda repo: _edit(repo / "README.md"), False),
    ],
    ids=[
        "nothing", "module", "new-module", "renamed-module", "deleted-module", "native", "cmake", "pyproject",
        "standin", "lib-script", "example-script", "test-script", "dev-script", "standin-build", "egg-info",
        "pycache", "ignored-pyc", "ignored-cache", "example", "test", "readme",
    ],
)
def test_the_example_environment_is_made_again_only_when_its_sources_change(repo, layout, change, rebuilt):
    first = _kept_env(repo)
    assert first.returncode == 0 and first.stdout.startswith("built with"), first.stderr
    change(repo)
    again = _kept_env(repo)
    assert again.returncode == 0, again.stderr
    if isinstance(rebuilt, dict):
        rebuilt = rebuilt[layout]
    reused = f">>> reusing {repo}/.venv: sources and interpreter unchanged\n"
    assert again.stdout == (f"built with {sys.executable}\n" if rebuilt else reused)


@pytest.mark.parametrize(
    "before, after, rebuilt",
    [
        ({}, {"CXX": "clang++"}, True),
        ({"CXX": "g++"}, {"CXX": "clang++"}, True),
        ({"CC": "gcc"}, {}, True),
        ({}, {"CXXFLAGS": "-O0"}, True),
        ({}, {"LDFLAGS": "-fuse-ld=lld"}, True),
        ({}, {"CMAKE_ARGS": "-DCMAKE_BUILD_TYPE=Debug"}, True),
        ({"CMAKE_GENERATOR": "Ninja"}, {"CMAKE_GENERATOR": "Unix Makefiles"}, True),
        ({}, {"SKBUILD_CMAKE_BUILD_TYPE": "Debug"}, True),
        ({"CXX": "g++", "CMAKE_ARGS": "-DX=1"}, {"CXX": "g++", "CMAKE_ARGS": "-DX=1"}, False),
        ({}, {"EDITOR": "vi", "PYTEST_ADDOPTS": "-x"}, False),
    ],
    ids=["cxx-set", "cxx-changed", "cc-unset", "cxxflags", "ldflags", "cmake-args", "cmake-generator",
         "skbuild", "same", "unrelated"],
)
def test_a_changed_build_variable_makes_the_environment_again(repo, before, after, rebuilt):
    assert _kept_env(repo, env=before).stdout.startswith("built with")
    again = _kept_env(repo, env=after)
    assert again.returncode == 0, again.stderr
    assert again.stdout.startswith("built with" if rebuilt else ">>> reusing")


@pytest.mark.parametrize("second", ["missing", "old"])
def test_scripts_test_checks_every_interpreter_before_the_first_build(repo, second):
    if second == "missing":
        version, stderr = "3.99", "Python 3.99 not found\n"
    else:
        old = _old_python()
        if old is None:
            pytest.skip("no Python 3.11 here")
        version = "3.11"
        found = _run([old, "-c", "import platform; print(platform.python_version())"]).stdout.strip()
        stderr = f"Python 3.12 or newer is needed: {old} is Python {found}\n"
    done = _run([str(repo / "scripts" / "test")], env={"PYTHON": sys.executable, "TEST_PYTHONS": f"3.13 {version}"})
    assert (done.returncode, done.stderr) == (1, stderr)
    # Nothing was built for the first interpreter.
    assert done.stdout == ""
    assert not list(repo.glob(".venv*"))


def test_another_interpreter_or_a_failed_build_makes_it_again(repo, tmp_path):
    assert _kept_env(repo).returncode == 0
    # The same interpreter under another name is another interpreter to the venv.
    other = tmp_path / "bin" / "python3"
    other.parent.mkdir()
    other.symlink_to(os.path.realpath(sys.executable))
    assert _kept_env(repo, python=str(other)).stdout == f"built with {other}\n"

    module = repo / "src/orvo_sae/__init__.py"
    kept = module.read_text()
    _edit(module)
    failed = _kept_env(repo, python=str(other), env={"FAIL_BUILD": "1"})
    assert failed.returncode != 0
    # The sources are those of the kept environment again, but a build over it did not finish.
    module.write_text(kept)
    assert _kept_env(repo, python=str(other)).stdout == f"built with {other}\n"
    assert _kept_env(repo, python=str(other)).stdout.startswith(">>> reusing")
