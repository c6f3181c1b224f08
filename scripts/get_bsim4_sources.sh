#!/usr/bin/env bash
# Fetches the ngspice source distribution from Debian's source package and unpacks it
# under third_party/ngspice (untracked). The native BSIM4 path compiles its
# src/spicelib/devices/bsim4 routines; nothing of it is committed. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
DEST=third_party/ngspice
if [ -f "$DEST/src/spicelib/devices/bsim4/b4ld.c" ]; then
  exit 0
fi
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

# apt-get source needs deb-src entries; add them beside the machine's deb entries if
# none are enabled (Debian 12/13 keep them in deb822 form, older machines in sources.list).
have_src() {
  grep -rqsE '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! have_src; then
  echo "[setup] enabling Debian source package entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee /etc/apt/sources.list.d/valko-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^([[:space:]]*)deb /\1deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/valko-deb-src.list >/dev/null
  else
    echo "[setup] no Debian package sources found; cannot fetch the ngspice sources" >&2
    exit 1
  fi
  $SUDO apt-get update -qq
fi
command -v dpkg-source >/dev/null || {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq dpkg-dev >/dev/null
}

echo "[setup] fetching the ngspice source package (BSIM4 reference routines)"
work=$(mktemp -d third_party.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user must be able to write there
( cd "$work" && apt-get source -qq ngspice >/dev/null )
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'ngspice-*' | head -n1)
if [ -z "$src" ] || [ ! -f "$src/src/spicelib/devices/bsim4/b4ld.c" ]; then
  echo "[setup] the ngspice source package has no BSIM4 sources" >&2
  exit 1
fi
mkdir -p third_party
rm -rf "$DEST"
mv "$src" "$DEST"
