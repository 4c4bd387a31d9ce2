#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that the purposes named need, and no others.
# Runs apt-get only when something is missing, so a second run costs nothing.
#
# Usage: install-deps.sh [PURPOSE...]   with no purpose: build
#        install-deps.sh --list         each purpose and what it needs, one line each
# What each purpose is for: docs/development.md, "Set-up", whose table a test holds to the data
# below (tests/scripts/docs_packages_stages_sizes_test.py).
set -euo pipefail

# A purpose lists packages and, as @NAME, the purposes it takes in whole.
declare -A needs=(
  [build]="build-essential cmake pkg-config libgtest-dev libmodbus-dev"
  [demo]="@build socat mbpoll"
  [lint]="clang-format shellcheck"
  [check]="@build groff-base strace git python3 minicom systemd"
  [quick]="@lint @check"
  [sanitize]="@check"
  [fuzz]="@build clang libclang-rt-dev nlohmann-json3-dev"
  [cross]="g++-arm-linux-gnueabi g++-aarch64-linux-gnu g++-mipsel-linux-gnu g++-mips-linux-gnu
    qemu-user"
  [package]="@build @cross lintian git systemd"
  [kernel]="@build @cross qemu-system-x86 qemu-system-arm qemu-system-mips zstd
    device-tree-compiler python3"
  [service]="mmdebstrap e2fsprogs qemu-system-x86 qemu-utils python3"
  [test]="@quick @sanitize @fuzz @package @kernel @service"
  [bench]="@build mbpoll @cross jpnevulator strace"
)

if [ "${1:-}" = --list ]; then
  for purpose in $(printf '%s\n' "${!needs[@]}" | sort); do
    line="$purpose:"
    for item in ${needs[$purpose]}; do line+=" $item"; done
    echo "$line"
  done
  exit 0
fi

purposes=("$@")
if ((${#purposes[@]} == 0)); then
  purposes=(build)
  echo "${0##*/}: no purpose named, installing for build (see the purposes: $0 --list)"
fi

declare -A taken=() wanted=()
take() {
  local item
  if [ -z "${needs[$1]+set}" ]; then
    echo "${0##*/}: no purpose \"$1\"; the purposes: $(printf '%s\n' "${!needs[@]}" | sort | tr '\n' ' ')" >&2
    exit 2
  fi
  [ -z "${taken[$1]+set}" ] || return 0
  taken[$1]=1
  for item in ${needs[$1]}; do
    if [[ $item == @* ]]; then take "${item#@}"; else wanted[$item]=1; fi
  done
}
for purpose in "${purposes[@]}"; do take "$purpose"; done

# One dpkg-query for them all; a package it does not know is not installed.
declare -A installed=()
while read -r package; do installed[$package]=1; done < <(
  dpkg-query -W -f='${Package}\t${Status}\n' "${!wanted[@]}" 2>/dev/null |
    awk -F'\t' '$2 == "install ok installed" { print $1 }'
)
missing=()
for package in "${!wanted[@]}"; do
  [ -n "${installed[$package]+set}" ] || missing+=("$package")
done
if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort)
  echo "installing for ${purposes[*]}: ${missing[*]}"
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
