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
  clang libclang-rt-dev
  jpnevulator strace
  lintian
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
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "${0##*/}: installing needs root and there is no sudo: run this as root" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update -qq
  # env, since sudo does not pass the environment on.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
