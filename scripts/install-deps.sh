#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that the purposes named need, and no others.
# Runs apt-get only when something is missing, so a second run costs nothing.
#
# Usage: install-deps.sh [PURPOSE...]   with no purpose: build
#   build     the host preset: the tool, its unit and end-to-end tests, the simulated device
#   demo      scripts/demo.sh: build, mbpoll as the line's client, socat for the copy of its traffic
#   lint      clang-format and shellcheck, the first stage of scripts/test.sh
#   check     the host build's tests through CTest (groff checks the manual, strace answers
#             ioctls and writes for the write deadline and close tests, git names the commit the
#             usage line must show, python3 finds every message in the manual)
#   quick     MBRTU_QUICK=1 scripts/test.sh: lint and check
#   sanitize  scripts/sanitize.sh (g++ brings the sanitizers' run-time libraries)
#   fuzz      scripts/fuzz.sh: clang and libFuzzer
#   cross     the 32-bit ARM and arm64 cross builds, and qemu-user to run them here
#   package   scripts/package.sh and its checks: lintian, git for the commit's time and clones,
#             systemd for systemd-analyze verify on the package's unit
#   kernel    tests/kernel/run.sh: system emulators, device-tree tools, python3 for its runner
#   service   tests/service/run.sh: mmdebstrap for the guest's root, mke2fs and debugfs for its
#             image, qemu-system-x86 and qemu-img to boot it, python3 for its runner
#   test      everything scripts/test.sh runs
#   bench     bench/run.sh: build, mbpoll and jpnevulator (contenders), strace, the ARM build's size
set -euo pipefail

# A purpose lists packages and, as @NAME, the purposes it takes in whole.
declare -A needs=(
  [build]="build-essential cmake pkg-config nlohmann-json3-dev libgtest-dev libmodbus-dev"
  [demo]="@build socat mbpoll"
  [lint]="clang-format shellcheck"
  [check]="@build groff-base strace git python3"
  [quick]="@lint @check"
  [sanitize]="@check"
  [fuzz]="@build clang libclang-rt-dev"
  [cross]="g++-arm-linux-gnueabi g++-aarch64-linux-gnu qemu-user"
  [package]="@build @cross lintian git systemd"
  [kernel]="@build @cross qemu-system-x86 qemu-system-arm zstd
    device-tree-compiler python3"
  [service]="mmdebstrap e2fsprogs qemu-system-x86 qemu-utils python3"
  [test]="@quick @sanitize @fuzz @package @kernel @service"
  [bench]="@build mbpoll @cross jpnevulator strace"
)

purposes=("$@")
if ((${#purposes[@]} == 0)); then
  purposes=(build)
  echo "${0##*/}: no purpose named, installing for build (see the list at the top of $0)"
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
