#!/usr/bin/env bash
# Runs every test on a fresh machine: venv, build, test dependencies, probe module, pytest,
# then the sanitizer stage (scripts/sanitize.sh: the tests of the native code against a
# build with AddressSanitizer and UndefinedBehaviorSanitizer). Extra arguments go to the
# first pytest run; QL_SKIP_SANITIZE=1 leaves the sanitizer stage out.
set -euo pipefail
QL_SETUP_TESTS=1 source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
echo "== running the tests"
"$QL_VENV/bin/python" -m pytest "$@"
if [ "${QL_SKIP_SANITIZE:-0}" = 1 ]; then
    echo "== sanitizer stage left out (QL_SKIP_SANITIZE=1)"
    exit 0
fi
exec bash "$QL_ROOT/scripts/sanitize.sh"
