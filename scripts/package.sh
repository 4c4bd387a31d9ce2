#!/usr/bin/env bash
# Builds the Debian packages of mbrtu into build/packages: amd64 from the host preset (on an
# x86-64 machine) and armhf from the armhf preset, both static Release builds.
# Usage: package.sh [PRESET...]   other configure presets to package from, each building into
# build/PRESET (scripts/test.sh packages its ci and ci-armhf builds).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

presets=("$@")
((${#presets[@]})) || presets=(host arm32 arm64)
out=build/packages
rm -rf "$out"
mkdir -p "$out"
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >/dev/null
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
