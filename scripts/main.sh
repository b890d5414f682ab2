#!/usr/bin/env bash
# The main job on a fresh machine: venv, build, then the near-field example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
exec "$QL_VENV/bin/python" examples/near_field_demo.py "$@"
