#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
# Runs apt-get through sudo when not root; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev liblzo2-dev libssl-dev
  clang libclang-rt-14-dev
  dante-server microsocks tinyproxy
  python3 python3-venv python3-setuptools python3-pytest python3-build
  # The C# and Delphi declarations of docs/windows.md (tests/bindings): Mono's
  # C# compiler with the code page 936 encoding, and Free Pascal.
  mono-mcs libmono-i18n-cjk4.0-cil fp-compiler
  help2man tzdata
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
# The proxy servers are started by the tests themselves, never as services.
for svc in danted tinyproxy; do
  $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
