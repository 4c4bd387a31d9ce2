#!/usr/bin/env bash
# Builds the Debian packages of mbrtu into build/packages: amd64 from the host preset (on an
# x86-64 machine) and armhf from the armhf preset, both static Release builds.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/packages
rm -rf "$out"
mkdir -p "$out"
for preset in host armhf; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target mbrtu
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out" >/dev/null
done
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb
