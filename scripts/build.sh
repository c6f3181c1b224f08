#!/usr/bin/env bash
# Rebuilds valko into .venv after a change (set-up must have run once): the extension,
# tarpex and the C++ tests, warnings as errors. The build directory build/skb is kept, so
# only what changed is compiled; with nothing changed ninja does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# ccache makes a fresh build directory (a clean clone, a second checkout) cheap; paths are
# taken relative to the checkout so two checkouts share their objects.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
fi
VALKO_BUILD_TESTS=ON VALKO_WERROR=ON .venv/bin/python -m pip install -q --disable-pip-version-check \
  --no-build-isolation --no-deps .
