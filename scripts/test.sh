#!/usr/bin/env bash
# Runs every test on a fresh machine: venv, build, test dependencies, probe module, pytest,
# the documentation (scripts/docs.sh: the site with warnings as errors, every gallery
# example run), then the sanitizer stage (scripts/sanitize.sh: the tests of the native code
# against a build with AddressSanitizer and UndefinedBehaviorSanitizer). Extra arguments go
# to the first pytest run; QL_SKIP_DOCS=1 leaves the documentation out, QL_SKIP_SANITIZE=1
# the sanitizer stage.
set -euo pipefail
QL_SETUP_TESTS=1 source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
echo "== running the tests"
"$QL_VENV/bin/python" -m pytest "$@"
if [ "${QL_SKIP_DOCS:-0}" = 1 ]; then
    echo "== documentation left out (QL_SKIP_DOCS=1)"
else
    bash "$QL_ROOT/scripts/docs.sh"
fi
if [ "${QL_SKIP_SANITIZE:-0}" = 1 ]; then
    echo "== sanitizer stage left out (QL_SKIP_SANITIZE=1)"
    exit 0
fi
exec bash "$QL_ROOT/scripts/sanitize.sh"
