#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, testing and the demo need.
# Runs apt-get only when something is missing, so a second run costs nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev nlohmann-json3-dev
  libmodbus-dev socat mbpoll
  g++-arm-linux-gnueabihf qemu-user
  groff-base
  clang libclang-rt-14-dev
  jpnevulator strace
  qemu-system-x86 qemu-system-arm busybox-static cpio
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
