# Sourced by the README's commands: finds CPython 3.10, creates .venv with it,
# installs quenloc (building the native module) and, with QL_SETUP_TESTS=1,
# the test dependencies and the test-only probe module.  QL_EXTRAS names
# optional extras to install as well (comma-separated, e.g. "bench").
set -euo pipefail

QL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QL_VENV="${QL_VENV:-$QL_ROOT/.venv}"

ql_find_python() {
    if [ -n "${QUENLOC_PYTHON:-}" ]; then echo "$QUENLOC_PYTHON"; return 0; fi
    local cand
    for cand in python3.10 "$HOME"/.pyenv/versions/3.10.*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10; do
        if command -v "$cand" >/dev/null 2>&1 && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
            command -v "$cand"; return 0
        fi
    done
    return 1
}

if [ ! -x "$QL_VENV/bin/python" ] || ! "$QL_VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
    if ! QL_PY="$(ql_find_python)"; then
        echo "error: CPython 3.10 not found. Install it (for example 'pyenv install 3.10', or your" >&2
        echo "       distribution's python3.10 with its venv module), or set QUENLOC_PYTHON to its path." >&2
        exit 1
    fi
    echo "== creating $QL_VENV with $QL_PY"
    rm -rf "$QL_VENV"
    "$QL_PY" -m venv "$QL_VENV"
fi

QL_PIP=("$QL_VENV/bin/python" -m pip install --quiet --disable-pip-version-check -c "$QL_ROOT/tools/constraints.txt")
"${QL_PIP[@]}" --upgrade pip >/dev/null

echo "== building and installing quenloc"
if [ "${QL_SETUP_TESTS:-0}" = 1 ]; then
    "${QL_PIP[@]}" --config-settings=cmake.define.QUENLOC_WERROR=ON "$QL_ROOT[test,dask]"
    echo "== building the test-only probe module"
    QL_PROBE_BUILD="$QL_ROOT/build/probe"
    "$QL_VENV/bin/cmake" -S "$QL_ROOT" -B "$QL_PROBE_BUILD" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$QL_VENV/bin/ninja" \
        -DQUENLOC_PROBE=ON -DQUENLOC_WERROR=ON \
        -DPython_EXECUTABLE="$QL_VENV/bin/python" \
        -Dpybind11_DIR="$("$QL_VENV/bin/python" -m pybind11 --cmakedir)" >"$QL_ROOT/build/probe-configure.log" \
        || { cat "$QL_ROOT/build/probe-configure.log" >&2; exit 1; }
    "$QL_VENV/bin/cmake" --build "$QL_PROBE_BUILD" --target _quenloc_probe >"$QL_ROOT/build/probe-build.log" \
        || { cat "$QL_ROOT/build/probe-build.log" >&2; exit 1; }
    export QUENLOC_PROBE_DIR="$QL_PROBE_BUILD"
elif [ -n "${QL_EXTRAS:-}" ]; then
    "${QL_PIP[@]}" "$QL_ROOT[$QL_EXTRAS]"
else
    "${QL_PIP[@]}" "$QL_ROOT"
fi
