#!/usr/bin/env bash
# Builds the documentation into build/docs/html (open build/docs/html/index.html):
# the pages in docs/, the API reference from the package's docstrings, and the
# gallery (examples/gallery), every example of which runs at each build.
# Warnings are errors; a failing gallery example fails the build, and so does
# a page that loads a script, stylesheet, font or picture from the network
# (the site works offline: MathJax is a local copy).  Uses the
# environment of the README's commands (.venv) with the docs and dask extras
# (installed when missing).  scripts/test.sh runs it after pytest
# (QL_SKIP_DOCS=1 leaves it out there); the examples on the pages and in the
# README run in pytest (tests/test_docs.py).  Extra arguments go to sphinx-build.
set -euo pipefail
QL_EXTRAS="${QL_EXTRAS:-docs,dask}" source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$QL_ROOT"
OUT="$QL_ROOT/build/docs"
echo "== building the documentation into $OUT/html"
start=$SECONDS
# A fresh site: no page of an earlier build is left beside this build's.
rm -rf "$OUT/html"
# -E: read every page afresh, so that the API pages follow the installed package.
"$QL_VENV/bin/python" -m sphinx -b html -E -W --keep-going -q \
    -d "$OUT/doctrees" docs "$OUT/html" "$@"
echo "== documentation built in $((SECONDS - start)) s: $OUT/html/index.html"
