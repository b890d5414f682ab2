#!/usr/bin/env bash
# Sanitizer stage of the tests: the native modules and the probe built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the native
# code run against them.  scripts/test.sh runs it after the other tests (set
# QL_SKIP_SANITIZE=1 there to leave it out); on its own it needs the test
# environment that scripts/test.sh made.  Extra arguments go to pytest.
#
# How the sanitized build is used instead of the installed one, without
# touching the installed package: CMake builds the two extension modules and
# the probe into build/asan (QUENLOC_SANITIZE=ON, -O1 -g, no link-time
# optimisation; NDEBUG off, so that pybind11 also checks that the interpreter
# lock is held whenever it changes a reference count), and build/asan/site
# holds a copy of the package's Python files and stubs with the sanitized
# extensions beside them.  That folder goes first on PYTHONPATH, so `import quenloc`
# finds it before the installed package; the probe comes from QUENLOC_PROBE_DIR.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded: libasan first (it must come before every other library), then
# libstdc++ (without it every C++ exception aborts the process).  Every
# finding ends the process (halt_on_error, -fno-sanitize-recover=all) with a
# non-zero status, so that no report can pass unnoticed, also in the tests'
# subprocesses, which inherit the settings.  pytest captures only Python's
# sys.stdout/sys.stderr (--capture=sys): the runtimes write their reports to
# the real standard error, where they stay visible when the process dies.
# Leak detection is off: CPython keeps memory until exit by design.
set -euo pipefail

QL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QL_VENV="${QL_VENV:-$QL_ROOT/.venv}"
PY="$QL_VENV/bin/python"
ASAN_BUILD="$QL_ROOT/build/asan"

if [ ! -x "$PY" ] || ! "$PY" -c 'import pytest, pybind11, mpmath' 2>/dev/null \
        || [ ! -x "$QL_VENV/bin/cmake" ] || [ ! -x "$QL_VENV/bin/ninja" ]; then
    echo "error: the test environment $QL_VENV is missing or incomplete; run 'bash scripts/test.sh' first" >&2
    exit 1
fi

echo "== building the native modules and the probe with AddressSanitizer and UndefinedBehaviorSanitizer"
mkdir -p "$ASAN_BUILD"
"$QL_VENV/bin/cmake" -S "$QL_ROOT" -B "$ASAN_BUILD" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$QL_VENV/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DQUENLOC_SANITIZE=ON -DQUENLOC_PROBE=ON \
    -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >"$ASAN_BUILD/configure.log" 2>&1 \
    || { cat "$ASAN_BUILD/configure.log" >&2; exit 1; }
"$QL_VENV/bin/cmake" --build "$ASAN_BUILD" --target _near_interface_accel _near_interface_ext _platform _quenloc_probe \
    >"$ASAN_BUILD/build.log" 2>&1 \
    || { cat "$ASAN_BUILD/build.log" >&2; exit 1; }

SITE="$ASAN_BUILD/site"
rm -rf "$SITE"
mkdir -p "$SITE/quenloc"
cp "$QL_ROOT"/src/quenloc/*.py "$QL_ROOT"/src/quenloc/*.pyi "$SITE/quenloc/"
cp "$ASAN_BUILD"/_near_interface_accel.*.so "$ASAN_BUILD"/_near_interface_ext.*.so "$ASAN_BUILD"/_platform.*.so "$SITE/quenloc/"

CXX_USED="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$ASAN_BUILD/CMakeCache.txt")"
runtime() {
    local path
    path="$("$CXX_USED" -print-file-name="$1")"
    # The compiler echoes the bare name when it has no such file.
    if [ "$path" = "$1" ] || [ ! -e "$path" ]; then
        echo "error: $CXX_USED has no $1; install its sanitizer runtime (on Debian: the libasan and libubsan packages of this GCC)" >&2
        exit 1
    fi
    readlink -f "$path"
}
LIBASAN="$(runtime libasan.so)"
LIBSTDCXX="$(runtime libstdc++.so)"

export LD_PRELOAD="$LIBASAN $LIBSTDCXX"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
export QUENLOC_PROBE_DIR="$ASAN_BUILD"

cd "$QL_ROOT"
# Make sure the sanitized modules are the ones the tests will import.
"$PY" - "$SITE" "$ASAN_BUILD" <<'EOF'
import os, sys
site, build = sys.argv[1], sys.argv[2]
sys.path.insert(0, build)
import quenloc._near_interface_accel as accel, quenloc._near_interface_ext as ext
import quenloc._platform as platform, _quenloc_probe as probe
for mod, where in ((accel, site), (ext, site), (platform, site), (probe, build)):
    if os.path.dirname(os.path.realpath(mod.__file__)) != os.path.realpath(os.path.join(where, *mod.__name__.split(".")[:-1])):
        sys.exit(f"sanitize.sh: {mod.__name__} was imported from {mod.__file__}, not from the sanitized build")
EOF

echo "== running the tests of the native code under the sanitizers"
# Left out: the interpreter-lock tests, which only time a Python thread against
# one long native computation (over a minute here under the sanitizers) and
# reach no code that the other tests do not, and the checks of the mpmath
# reference itself, which run no native code.
"$PY" -m pytest -q --capture=sys -p no:cacheprovider \
    tests/test_module.py tests/test_drivers.py tests/test_contour_engine.py \
    tests/test_column_rule.py tests/test_bessel_kernel.py tests/test_accuracy.py tests/test_column_rtol.py \
    tests/test_green_tensor.py tests/test_far_path.py tests/test_far_zone.py tests/test_placements.py \
    tests/test_rates.py tests/test_stacks.py \
    -k "not interpreter_lock_is_released and not test_reference_" "$@" \
    || { rc=$?; echo "sanitizer stage failed (exit status $rc): see the report or the failures above" >&2; exit "$rc"; }
