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

# make_env PYTHON VENV_DIR: a fresh virtual environment holding the parent
# package stand-in and orvo-sae built from this source tree.
make_env() {
    local python="$1" venv="$2"
    echo ">>> building $venv with $("$python" --version)"
    "$python" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet "$ROOT/orvo-standin" "$ROOT[test]"
}
