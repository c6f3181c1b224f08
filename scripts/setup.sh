#!/usr/bin/env bash
# Takes a fresh Debian machine to a working install: system packages, a virtual
# environment in .venv with the build and test requirements, and valko built into it
# (with the C++ unit tests). Quiet and quick when everything is already there.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
ROOT=$(pwd)

APT_PACKAGES=(libngspice0 libngspice0-dev ngspice libasio-dev nlohmann-json3-dev libssl-dev
              libgtest-dev cmake ninja-build g++ ccache python3-venv dpkg-dev
              chromium chromium-driver)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The BSIM4 reference routines (ngspice's source package, unpacked under third_party/).
bash scripts/get_bsim4_sources.sh

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "[setup] creating .venv"
  "$PY" -m venv .venv
fi
VPY="$ROOT/.venv/bin/python"

# Reinstall the Python requirements only when the list changed.
stamp=.venv/.requirements.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "[setup] installing Python requirements"
  "$VPY" -m pip install -q --disable-pip-version-check --upgrade pip
  "$VPY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

# Build valko (extension + tarpex + C++ tests) into the venv.
bash scripts/build.sh
"$VPY" -c "import valko" || { echo "[setup] valko failed to build or import" >&2; exit 1; }
