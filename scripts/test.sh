#!/usr/bin/env bash
# Runs every test on a fresh machine: venv, build, test dependencies, probe module, pytest.
# Extra arguments go to pytest.
set -euo pipefail
QL_SETUP_TESTS=1 source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
echo "== running the tests"
exec "$QL_VENV/bin/python" -m pytest "$@"
