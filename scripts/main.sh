#!/usr/bin/env bash
# The main job on a fresh machine: venv, build, then near-field maps of a source below glass and below a lossy
# metal, then an emitter's pictures: its decay rates over the metal and over glass, and its emission pattern above
# glass (examples/emitter_rates.py, into the same --out folder), then films and spectra: the back focal plane below a
# thin gold film on glass and a decay-rate spectrum over a Drude metal (examples/films_spectra.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
out=out
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
        --out) out="${args[i + 1]:-out}" ;;
        --out=*) out="${args[i]#--out=}" ;;
    esac
done
"$QL_VENV/bin/python" examples/near_field_maps.py "$@"
"$QL_VENV/bin/python" examples/emitter_rates.py --out "$out"
exec "$QL_VENV/bin/python" examples/films_spectra.py --out "$out"
