"""The set-up scripts: a Python older than 3.12 gets one line, scripts/test checks every
interpreter before it builds, a build variable that names a compiler which is not here
gets one line before anything is made, and scripts/example keeps its environment while
nothing it is made from changed. They run on a copy of the scripts beside a small
stand-in source tree, so nothing is built."""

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


@pytest.fixture
def compilers(tmp_path):
    """A PATH that holds two stand-in programs, fake-c++ and fake-launcher, and a
    compiler in a folder whose name has a space."""
    folder = tmp_path / "bin"
    for program in ("fake-c++", "fake-launcher", "my compilers/c++"):
        (folder / program).parent.mkdir(parents=True, exist_ok=True)
        (folder / program).write_text("#!/bin/sh\n")
        (folder / program).chmod(0o755)
    return {"PATH": f"{folder}{os.pathsep}{os.environ['PATH']}", "BIN": str(folder)}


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


# The compilers named are the stand-ins of `compilers`: one that is not here stops the build.
@pytest.mark.parametrize(
    "before, after, rebuilt",
    [
        ({}, {"CXX": "fake-c++"}, True),
        ({"CXX": "fake-c++"}, {"CXX": "fake-launcher fake-c++"}, True),
        ({"CC": "fake-c++"}, {}, True),
        ({}, {"CXXFLAGS": "-O0"}, True),
        ({}, {"LDFLAGS": "-fuse-ld=lld"}, True),
        ({}, {"CMAKE_ARGS": "-DCMAKE_BUILD_TYPE=Debug"}, True),
        ({"CMAKE_GENERATOR": "Ninja"}, {"CMAKE_GENERATOR": "Unix Makefiles"}, True),
        ({}, {"SKBUILD_CMAKE_BUILD_TYPE": "Debug"}, True),
        ({"CXX": "fake-c++", "CMAKE_ARGS": "-DX=1"}, {"CXX": "fake-c++", "CMAKE_ARGS": "-DX=1"}, False),
        ({}, {"EDITOR": "vi", "PYTEST_ADDOPTS": "-x"}, False),
    ],
    ids=["cxx-set", "cxx-changed", "cc-unset", "cxxflags", "ldflags", "cmake-args", "cmake-generator",
         "skbuild", "same", "unrelated"],
)
def test_a_changed_build_variable_makes_the_environment_again(repo, compilers, before, after, rebuilt):
    path = {"PATH": compilers["PATH"]}
    assert _kept_env(repo, env={**path, **before}).stdout.startswith("built with")
    again = _kept_env(repo, env={**path, **after})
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


def _fix(name):
    return f"set {name} to an installed compiler or unset it"


def _leave_out(name):
    return f"name an installed compiler there or leave {name} out"


# The build variables as set, with {bin} the stand-ins' folder and {repo} the tree, and
# the line that refuses them, or None where the build may go ahead.
COMPILER_SETTINGS = [
    ({"CXX": "/no/such/c++"}, f"CXX=/no/such/c++: /no/such/c++ does not exist; {_fix('CXX')}"),
    ({"CXX": "no-such-c++"}, f"CXX=no-such-c++: no-such-c++ is not on the PATH; {_fix('CXX')}"),
    (
        {"CC": "{repo}/CMakeLists.txt"},
        f"CC={{repo}}/CMakeLists.txt: {{repo}}/CMakeLists.txt is not an executable file; {_fix('CC')}",
    ),
    (
        {"CXX": "no-such-launcher fake-c++"},
        f"CXX='no-such-launcher fake-c++': no-such-launcher is not on the PATH; {_fix('CXX')}",
    ),
    (
        {"CMAKE_ARGS": '-DCMAKE_CXX_FLAGS="-O2 -g" -DCMAKE_CXX_COMPILER:FILEPATH=/no/such/c++'},
        "CMAKE_ARGS='-DCMAKE_CXX_FLAGS=\"-O2 -g\" -DCMAKE_CXX_COMPILER:FILEPATH=/no/such/c++': "
        f"CMAKE_CXX_COMPILER /no/such/c++ does not exist; {_leave_out('CMAKE_CXX_COMPILER')}",
    ),
    (
        {"CMAKE_ARGS": "-D CMAKE_C_COMPILER=no-such-cc"},
        f"CMAKE_ARGS='-D CMAKE_C_COMPILER=no-such-cc': CMAKE_C_COMPILER no-such-cc is not on the PATH; "
        f"{_leave_out('CMAKE_C_COMPILER')}",
    ),
    (
        {"SKBUILD_CMAKE_ARGS": "-GNinja;-DCMAKE_CXX_COMPILER=no-such-c++"},
        "SKBUILD_CMAKE_ARGS='-GNinja;-DCMAKE_CXX_COMPILER=no-such-c++': CMAKE_CXX_COMPILER no-such-c++ is not on "
        f"the PATH; {_leave_out('CMAKE_CXX_COMPILER')}",
    ),
    (
        {"SKBUILD_CMAKE_DEFINE": "BUILD_TESTING=OFF;CMAKE_CXX_COMPILER=/no/such/c++"},
        "SKBUILD_CMAKE_DEFINE='BUILD_TESTING=OFF;CMAKE_CXX_COMPILER=/no/such/c++': CMAKE_CXX_COMPILER /no/such/c++ "
        f"does not exist; {_leave_out('CMAKE_CXX_COMPILER')}",
    ),
    ({"CXX": "fake-c++", "CC": "{bin}/fake-launcher"}, None),
    # A launcher and arguments, as CMake reads CXX: the program comes first.
    ({"CXX": "fake-launcher fake-c++ -O2"}, None),
    # The whole value is the program, spaces and all.
    ({"CXX": "{bin}/my compilers/c++"}, None),
    ({"CXX": ""}, None),
    # Where a relative path leads is CMake's to find, from its build folder.
    ({"CXX": "tools/c++"}, None),
    ({"CMAKE_ARGS": '-DCMAKE_CXX_FLAGS="-O2 -g" -DCMAKE_CXX_COMPILER=fake-launcher;fake-c++'}, None),
    ({"CMAKE_ARGS": "-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER_LAUNCHER=no-such-launcher"}, None),
    ({"SKBUILD_CMAKE_DEFINE": "CMAKE_CXX_COMPILER={bin}/fake-c++"}, None),
]


def _settings(settings, repo, compilers):
    fill = {"repo": repo, "bin": compilers["BIN"]}
    return {"PATH": compilers["PATH"], **{name: value.format(**fill) for name, value in settings.items()}}


@pytest.mark.parametrize(
    "settings, refusal",
    COMPILER_SETTINGS,
    ids=["cxx-path", "cxx-name", "cc-not-executable", "cxx-launcher", "cmake-args", "cmake-args-spaced",
         "skbuild-args", "skbuild-define", "found", "launcher-found", "spaced-path", "empty", "relative",
         "cmake-list", "launcher-define", "skbuild-found"],
)
def test_a_compiler_that_is_not_here_stops_before_the_kept_environment_is_touched(
    repo, compilers, settings, refusal
):
    assert _kept_env(repo).stdout.startswith("built with")
    digest = (repo / ".venv/.sources-digest").read_text()
    done = _kept_env(repo, env=_settings(settings, repo, compilers))
    if refusal is None:
        assert (done.returncode, done.stdout) == (0, f"built with {sys.executable}\n"), done.stderr
        return
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == refusal.format(repo=repo) + "\n"
    # The kept environment is as it was, and serves the next plain run.
    assert (repo / ".venv/.sources-digest").read_text() == digest
    assert _kept_env(repo).stdout == f">>> reusing {repo}/.venv: sources and interpreter unchanged\n"


@pytest.mark.parametrize("script", ["example", "test", "dev"])
def test_every_script_stops_on_a_missing_compiler_before_it_makes_an_environment(repo, script):
    version = "%d.%d" % sys.version_info[:2]
    done = _run(
        [str(repo / "scripts" / script)],
        env={"PYTHON": sys.executable, "TEST_PYTHONS": version, "CXX": "/no/such/c++"},
    )
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"CXX=/no/such/c++: /no/such/c++ does not exist; {_fix('CXX')}\n"
    assert not list(repo.glob(".venv*"))
