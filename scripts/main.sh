#!/usr/bin/env bash
# The main job on a fresh machine: venv, build, then near-field maps of a source below glass and below a lossy metal.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
exec "$QL_VENV/bin/python" examples/near_field_maps.py "$@"
