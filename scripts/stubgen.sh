#!/usr/bin/env bash
# Regenerates python/valko/_core.pyi (or the file named by $1) from the built extension
# with nanobind's stub generator. Run after changing a binding: tests/python/test_stubs.py
# fails until the committed stub is regenerated.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-.venv/bin/python}
OUT=${1:-python/valko/_core.pyi}
"$PY" scripts/stubgen.py -q -P -m valko._core -o "$OUT"
