#!/usr/bin/env bash
# Runs every test: C++ units through CTest, then the Python suite with pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --test-dir build/skb --output-on-failure -j "$(nproc)"
.venv/bin/python -m pytest -q -ra tests/python "$@"
