#!/usr/bin/env bash
# The main job: set up, then run the toolkit demo on its built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
