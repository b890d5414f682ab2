#!/usr/bin/env bash
# Side-by-side benchmark of quenloc against the alternatives a user would pick
# (SciPy quad, empymod's digital linear filters): builds .venv-bench with the
# "bench" extra, then writes bench/results/peers.md and bench/results/peers.png,
# and the decay rates against a SciPy script of the one-dimensional integrals
# (bench/peer_rates.py: bench/results/peers_rates.md). Extra arguments go to
# bench/peers.py (e.g. --quick).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QL_VENV="$ROOT/.venv-bench" QL_EXTRAS=bench source "$ROOT/scripts/setup-env.sh"
cd "$ROOT"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
"$ROOT/.venv-bench/bin/python" bench/peers.py "$@"
exec "$ROOT/.venv-bench/bin/python" bench/peer_rates.py
