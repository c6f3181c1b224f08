#!/usr/bin/env bash
# PSF benchmarks: binary PSF values vs psf-parser, Blosc1 decoding vs the blosc package,
# PSFASCII parsing vs psf_utils.
#   bash bench/run_psf.sh [--ascii-mb 50] [--repeat 5]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements-psf.txt
exec nice -n 10 .venv/bin/python bench/psf_bench.py "$@"
