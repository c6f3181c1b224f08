#!/usr/bin/env bash
# Coverage-guided fuzzing of the PSF decoders with libFuzzer + ASan + UBSan.
#   bash fuzz/run.sh [seconds-per-target] [target...]
# Default: a 60-second smoke run spread over all targets. Targets: psf_binary psfascii
# psfxl blosc1 blosclz. Crashes land in fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECS=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(psf_binary psfascii psfxl blosc1 blosclz)

# clang with the libFuzzer runtime (a separate package on Debian).
need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || {
  # no clang++ yet: the pipeline fails, which must not end the script under pipefail
  ver=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1 || true)
  need+=("libclang-rt-${ver:-14}-dev")
}
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
  ver=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-${ver}-dev" >/dev/null
fi

OUT=$ROOT/build/fuzz
mkdir -p "$OUT/obj" "$ROOT/fuzz/artifacts"
SAN=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
CXXFLAGS=(-std=c++20 -O1 -g "${SAN[@]}" -I"$ROOT/src")
# The decoders are compiled once and linked into every target.
objs=()
for src in "$ROOT"/src/psf/*.cpp "$ROOT"/src/base/*.cpp; do
  rel=${src#"$ROOT"/src/}
  obj=$OUT/obj/${rel//\//_}.o
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$ROOT/src/psf" "$ROOT/src/base" -name '*.hpp' -newer "$obj" | head -1)" ]; then
    echo "[fuzz] compiling $rel"
    nice -n 10 clang++ "${CXXFLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
for t in "${TARGETS[@]}"; do
  bin=$OUT/fuzz_$t
  if [ ! -x "$bin" ] || [ -n "$(find "${objs[@]}" "$ROOT/fuzz/fuzz_$t.cpp" -newer "$bin" | head -1)" ]; then
    echo "[fuzz] linking $t"
    nice -n 10 clang++ "${CXXFLAGS[@]}" -fsanitize=fuzzer "$ROOT/fuzz/fuzz_$t.cpp" "${objs[@]}" -o "$bin"
  fi
done

per=$SECS
[ $# -eq 0 ] && [ ${#TARGETS[@]} -gt 1 ] && per=$(( (SECS + ${#TARGETS[@]} - 1) / ${#TARGETS[@]} ))
for t in "${TARGETS[@]}"; do
  corpus=$OUT/corpus_$t
  mkdir -p "$corpus"
  echo "[fuzz] $t for ${per}s"
  nice -n 19 "$OUT/fuzz_$t" -max_total_time="$per" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$ROOT/fuzz/artifacts/${t}-" -print_final_stats=1 \
    "$corpus" "$ROOT/fuzz/corpus/$t" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::|==|SUMMARY|Done|INFO: -max_total_time)' || true
  if ls "$ROOT/fuzz/artifacts/${t}-"* >/dev/null 2>&1; then
    echo "[fuzz] $t: FINDINGS in fuzz/artifacts" >&2
    exit 1
  fi
done
echo "[fuzz] no findings"
