# Sourced by the README's commands: finds CPython 3.10, creates .venv with it,
# installs quenloc (building the native module) and, with QL_SETUP_TESTS=1,
# the test dependencies, the docs and dask extras and the test-only probe
# module.  QL_EXTRAS names optional extras to install as well
# (comma-separated, e.g. "bench").
#
# The install is skipped when the environment already holds an install of the
# same sources: after each successful install the hash of the source files
# (src/, CMakeLists.txt, pyproject.toml, tools/: the files git tracks or would
# track there, or every file there without git), the extras and the -Werror
# flag are written to $QL_VENV/quenloc-install.txt, and a later run that
# finds the same hash, the extras it needs among those installed, and
# -Werror if it needs it, leaves the install alone.  Otherwise it says why it
# reinstalls.
set -euo pipefail

QL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QL_VENV="${QL_VENV:-$QL_ROOT/.venv}"
QL_STAMP="$QL_VENV/quenloc-install.txt"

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

# sha256 over the names and contents of the files the install is built from.
ql_source_hash() {
    (
        cd "$QL_ROOT"
        local paths=(src CMakeLists.txt pyproject.toml tools)
        if command -v git >/dev/null 2>&1 && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
            git ls-files -z --cached --others --exclude-standard -- "${paths[@]}"
        else
            find "${paths[@]}" -type f ! -name '*.pyc' ! -name '*.so' ! -path '*/__pycache__/*' -print0
        fi | LC_ALL=C sort -zu | while IFS= read -r -d '' f; do
            # a tracked file deleted in the work tree is simply absent
            if [ -f "$f" ]; then printf '%s\0' "$f"; sha256sum < "$f"; fi
        done | sha256sum | cut -d' ' -f1
    )
}

# The extras a run needs, sorted and comma-separated.
ql_sorted_extras() {
    tr ',' '\n' <<<"$1" | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -
}

# Prints why the install must run, or nothing when the last one still holds.
ql_install_reason() {
    local want_extras="$1" want_werror="$2" hash="$3"
    if [ ! -f "$QL_STAMP" ]; then
        echo "no record of an install of quenloc in $QL_VENV: installing"; return
    fi
    if ! "$QL_VENV/bin/python" -c 'import importlib.metadata as m; m.distribution("quenloc")' 2>/dev/null; then
        echo "quenloc is not installed in $QL_VENV any more: installing"; return
    fi
    local had_hash had_extras had_werror e
    had_hash="$(sed -n 's/^sources=//p' "$QL_STAMP")"
    had_extras="$(sed -n 's/^extras=//p' "$QL_STAMP")"
    had_werror="$(sed -n 's/^werror=//p' "$QL_STAMP")"
    if [ "$had_hash" != "$hash" ]; then
        echo "sources changed since the last install: reinstalling"; return
    fi
    for e in ${want_extras//,/ }; do
        case ",$had_extras," in
            *",$e,"*) ;;
            *) echo "the extras [$want_extras] are not all installed (the last install had [${had_extras}]): reinstalling"; return ;;
        esac
    done
    if [ "$want_werror" = 1 ] && [ "$had_werror" != 1 ]; then
        echo "the tests need a build with warnings as errors (the last install was without): reinstalling"; return
    fi
}

# The tests call the functions above on their own.
if [ "${QL_SETUP_DEFINE_ONLY:-0}" = 1 ]; then return 0; fi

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

if [ "${QL_SETUP_TESTS:-0}" = 1 ]; then
    QL_WANT_EXTRAS="$(ql_sorted_extras "test,dask,docs,${QL_EXTRAS:-}")"
    QL_WANT_WERROR=1
else
    QL_WANT_EXTRAS="$(ql_sorted_extras "${QL_EXTRAS:-}")"
    QL_WANT_WERROR=0
fi
QL_HASH="$(ql_source_hash)"
QL_REASON="$(ql_install_reason "$QL_WANT_EXTRAS" "$QL_WANT_WERROR" "$QL_HASH")"

if [ -z "$QL_REASON" ]; then
    echo "== quenloc in $QL_VENV is up to date (sources unchanged since the last install)"
else
    echo "== $QL_REASON"
    "${QL_PIP[@]}" --upgrade pip >/dev/null
    rm -f "$QL_STAMP"
    QL_TARGET="$QL_ROOT${QL_WANT_EXTRAS:+[$QL_WANT_EXTRAS]}"
    if [ "$QL_WANT_WERROR" = 1 ]; then
        "${QL_PIP[@]}" --config-settings=cmake.define.QUENLOC_WERROR=ON "$QL_TARGET"
    else
        "${QL_PIP[@]}" "$QL_TARGET"
    fi
    printf 'sources=%s\nextras=%s\nwerror=%s\n' "$QL_HASH" "$QL_WANT_EXTRAS" "$QL_WANT_WERROR" > "$QL_STAMP"
fi

if [ "${QL_SETUP_TESTS:-0}" = 1 ]; then
    echo "== building the test-only probe module"
    mkdir -p "$QL_ROOT/build"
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
fi
