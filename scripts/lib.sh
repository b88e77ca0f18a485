# Shared by the set-up scripts: find interpreters and build environments.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The interpreter for Python MAJOR.MINOR: pyenv's install of it, else one on PATH.
find_python() {
    local want="$1" candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/"$want".*/bin/python3; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    for candidate in "python$want" python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

# $PYTHON when set, else the newest supported Python found.
default_python() {
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return 0
    fi
    local version
    for version in 3.14 3.13 3.12; do
        find_python "$version" && return 0
    done
    echo "no Python 3.12 or newer found; set PYTHON=/path/to/python3" >&2
    return 1
}

# Stop with one line unless PYTHON runs and is Python 3.12 or newer, rather than
# with pip's list of the versions it could not match.
require_python() {
    local python="$1" version
    if ! version="$("$python" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3]); sys.exit(sys.version_info < (3, 12))' 2>/dev/null)"; then
        echo "Python 3.12 or newer is needed: $python is ${version:+Python }${version:-no Python that runs}" >&2
        exit 1
    fi
}

# Stop with one line when a build variable names a compiler that is not here, before
# an environment is made or a kept one touched, rather than in CMake's output after
# every requirement is installed. Read as the build reads them: CC and CXX as CMake
# does (the whole value if it is a program, else its first word, as in "ccache g++"),
# and CMAKE_C_COMPILER or CMAKE_CXX_COMPILER defined in CMAKE_ARGS (split as a
# shell would), SKBUILD_CMAKE_ARGS or SKBUILD_CMAKE_DEFINE (";"-separated) as
# scikit-build-core does (the first item of a CMake list). A relative path with a
# folder is left to CMake, which looks for it from its own build folder.
require_compilers() {
    local python="$1"
    "$python" -I - <<'EOF' || exit 1
import os
import shlex
import shutil
import sys

COMPILERS = ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER")


def missing(program):
    """Why `program` cannot run, or None when it can or is not ours to judge."""
    if "/" not in program:
        return None if shutil.which(program) else f"{program} is not on the PATH"
    if not os.path.isabs(program) or shutil.which(program):
        return None
    return f"{program} is not an executable file" if os.path.exists(program) else f"{program} does not exist"


def defines(args):
    """(name, value) of every -DNAME[:TYPE]=value and -D NAME=value of `args`."""
    args = iter(args)
    for arg in args:
        if arg == "-D":
            arg += next(args, "")
        name, equals, value = arg[2:].partition("=")
        if arg.startswith("-D") and equals:
            yield name.partition(":")[0].strip(), value


def problems(environ):
    """(variable, what is wrong, fix) for every compiler the build variables name that is not here."""
    for name in ("CC", "CXX"):
        value = environ.get(name, "").strip()
        if not value or shutil.which(value):
            continue
        try:
            program = shlex.split(value)[0]
        except ValueError:  # unbalanced quotes: CMake's to read
            continue
        if why := missing(program):
            yield name, why, f"set {name} to an installed compiler or unset it"
    for name, split in (
        ("CMAKE_ARGS", shlex.split),
        ("SKBUILD_CMAKE_ARGS", lambda value: [item.strip() for item in value.split(";")]),
        ("SKBUILD_CMAKE_DEFINE", lambda value: ["-D" + item.strip() for item in value.split(";")]),
    ):
        try:
            args = split(environ.get(name, ""))
        except ValueError:
            continue
        for define, value in defines(args):
            program = value.split(";")[0].strip()
            if define in COMPILERS and program and (why := missing(program)):
                yield name, f"{define} {why}", f"name an installed compiler there or leave {define} out"


for name, why, fix in problems(os.environ):
    sys.exit(f"{name}={shlex.quote(os.environ[name])}: {why}; {fix}")
EOF
}

# make_env PYTHON VENV_DIR: a fresh virtual environment holding the parent
# package stand-in and orvo-sae built from this source tree.
make_env() {
    local python="$1" venv="$2"
    echo ">>> building $venv with $("$python" --version)"
    "$python" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet "$ROOT/orvo-standin" "$ROOT[test]"
}

# What make_env builds from, relative to ROOT: the sources of orvo-sae and of the
# stand-in, and this file, whose make_env builds it (not the scripts that only call it).
ENV_SOURCES=(src native orvo-standin CMakeLists.txt pyproject.toml scripts/lib.sh)

# The files of ENV_SOURCES, NUL-separated and sorted: in a git checkout those it
# tracks or does not ignore (no build output, caches or editor files), else every
# file there but build output and caches.
env_source_files() {
    (
        cd "$ROOT" || exit 1
        if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
            # A tracked file deleted or renamed in the work tree is listed but gone.
            git ls-files -z --cached --others --exclude-standard -- "${ENV_SOURCES[@]}" |
                while IFS= read -r -d '' file; do
                    if [ -f "$file" ]; then printf '%s\0' "$file"; fi
                done
        else
            find "${ENV_SOURCES[@]}" \( -name __pycache__ -o -name build -o -name '*.egg-info' \) -prune \
                -o -type f -print0
        fi | LC_ALL=C sort -zu
    )
}

# The exported variables that change what the build makes: the compilers and their
# flags, and CMake's and scikit-build-core's own settings (CMAKE_ARGS,
# CMAKE_GENERATOR, SKBUILD_CMAKE_BUILD_TYPE and the like), one NAME=value a line.
build_variables() {
    local name
    for name in $(compgen -e | LC_ALL=C sort); do
        case "$name" in
            CC | CXX | CFLAGS | CXXFLAGS | CPPFLAGS | LDFLAGS | CMAKE_* | SKBUILD_*)
                printf '%s=%q\n' "$name" "${!name}"
                ;;
        esac
    done
}

# The digest of what an environment of make_env is made from: the interpreter, the
# build variables and the files of ENV_SOURCES.
env_digest() {
    local python="$1"
    {
        "$python" -c 'import sys; print(sys.executable, sys.version)'
        build_variables
        env_source_files | (cd "$ROOT" && xargs -0 -r sha256sum)
    } | sha256sum | cut -d' ' -f1
}

# kept_env PYTHON VENV_DIR: make_env's environment, made again only when its digest changed;
# a compiler that is not here stops it first and leaves the kept one as it was.
kept_env() {
    local python="$1" venv="$2" digest
    require_python "$python"
    digest="$(env_digest "$python")"
    if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.sources-digest" 2>/dev/null)" = "$digest" ]; then
        echo ">>> reusing $venv: sources and interpreter unchanged"
        return 0
    fi
    require_compilers "$python"
    rm -f "$venv/.sources-digest"
    make_env "$python" "$venv"
    echo "$digest" >"$venv/.sources-digest"
}
