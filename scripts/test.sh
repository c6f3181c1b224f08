#!/usr/bin/env bash
# Runs every check: clang-format over the C++ sources, ruff and mypy over the Python code,
# C++ units through CTest, then the Python suite with pytest (which also checks that the
# extension's stub is current).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/format.sh --check
.venv/bin/ruff check
.venv/bin/mypy
ctest --test-dir build/skb --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q -ra tests/python "$@"
