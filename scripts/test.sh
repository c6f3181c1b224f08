#!/usr/bin/env bash
# Runs every check: ruff and mypy over the Python code, C++ units through CTest, then the
# Python suite with pytest (which also checks that the extension's stub is current).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/ruff check
.venv/bin/mypy
ctest --test-dir build/skb --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q -ra tests/python "$@"
