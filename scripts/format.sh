#!/usr/bin/env bash
# Formats our C and C++ sources with clang-format (.clang-format); with --check it only
# reports files that differ and fails, as scripts/test.sh does. The BSIM4 reference routines
# under third_party/ are not ours and are never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.c' 'src/*.h' 'tools/*.cpp' \
  'tests/cpp/*.cpp' 'tests/cpp/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp')
if [ "${1:-}" = "--check" ]; then
  .venv/bin/clang-format --dry-run -Werror "${files[@]}"
else
  .venv/bin/clang-format -i "${files[@]}"
fi
