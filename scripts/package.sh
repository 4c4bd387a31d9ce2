#!/usr/bin/env bash
# Builds the Debian packages of mbrtu into build/packages, all static Release builds: amd64 from
# the host preset (on an x86-64 machine), armhf and armel (one binary, ARMv5TE and up) from the
# arm32 preset, arm64 from the arm64 preset, and mipsel from the mipsel preset. The mips preset
# (big-endian MIPS) is built as well, and makes no package: Debian 12 has no such port, and its
# static file build/mips/mbrtu is what goes on a board.
# Usage: package.sh [PRESET...]   other configure presets to package from, each building into
# build/PRESET (scripts/test.sh packages its ci, ci-arm32, ci-arm64, ci-mipsel and ci-mips builds).
# Every time stamp in the packages is SOURCE_DATE_EPOCH: when it is not set, the time of the
# checked-out commit, or without git the date of the Debian changelog's top entry. So the same
# sources give the same package bytes wherever and whenever they are built.
set -euo pipefail
cd "$(dirname "$0")/.."
# CPack gives the directories of the package and the members of its archive the packager's
# umask (under 077 the package's /usr would be drwx------): packages are made under Debian's.
umask 022
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # This tree's own history only: sources unpacked inside some other repository have none.
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  else
    # The signature line of the top entry: " -- NAME  Wed, 16 Dec 2026 05:30:00 +0000".
    changed="$(sed -n 's/^ -- .*  //p' cmake/debian/changelog.in | head -n 1)"
    if [ -z "$changed" ]; then
      echo "${0##*/}: no date in cmake/debian/changelog.in to stamp the packages with" >&2
      exit 1
    fi
    SOURCE_DATE_EPOCH="$(date -d "$changed" +%s)"
  fi
fi
export SOURCE_DATE_EPOCH

presets=("$@")
((${#presets[@]})) || presets=(host arm32 arm64 mipsel mips)
out=build/packages
rm -rf "$out"
mkdir -p "$out"
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # One package for each of Debian's architectures the build is for (none where it knows none).
  architectures="build/$preset/debian/architectures"
  [ -f "$architectures" ] || continue
  while read -r architecture; do
    cpack --config "build/$preset/CPackConfig.cmake" -B "$out" \
      -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$architecture" >/dev/null
  done <"$architectures"
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
