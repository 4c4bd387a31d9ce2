#!/usr/bin/env bash
# Installs what is missing, checks the style, builds, and runs every test: the style first
# (scripts/lint.sh: clang-format and shellcheck); all tests on this machine through CTest; the same
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer; the decoders fuzzed
# (FUZZ_SECONDS each, 60 by default); the Debian packages for amd64 and armhf and their contents;
# the end-to-end tests again against the 32-bit ARM build under qemu's user emulation; and the
# kernel stage, both binaries on real kernels and real serial drivers in system emulation.
# Its builds are the ci presets' (build/ci, build/ci-armhf): the release ones with warnings as
# errors.
# MBRTU_QUICK=1 stops after the host's tests (lint, build, unit and end-to-end tests): the
# edit-test loop, without sanitizers, fuzzing, packages, emulation or kernels.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${MBRTU_QUICK:-0}" = 0 ] || quick=1
if ((quick)); then bash scripts/install-deps.sh quick; else bash scripts/install-deps.sh test; fi
bash scripts/lint.sh

jobs="$(nproc)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --test-dir build/ci -j"$jobs" --output-on-failure
if ((quick)); then
  echo "quick mode: lint, build and the host's tests passed (no sanitizers, fuzzing, packages," \
    "emulation or kernels)"
  exit 0
fi

bash scripts/sanitize.sh
bash scripts/fuzz.sh

# Builds the ci-armhf preset as well.
bash scripts/package.sh ci ci-armhf
bash tests/scripts/package_test.sh build/packages/*.deb

# Every end-to-end case again, run by the host's test program against the ARM binary. No
# binfmt_misc is assumed: qemu-arm is put in front of the binary.
echo "end-to-end tests against build/ci-armhf/mbrtu under qemu-arm:"
MBRTU_BINARY="$PWD/build/ci-armhf/mbrtu" MBRTU_EMULATOR=qemu-arm \
  ctest --test-dir build/ci -L e2e -j"$jobs" --output-on-failure

# Both binaries on Debian's own kernels under qemu-system-x86_64 and qemu-system-arm: the 8250,
# PL011 and ftdi_sio drivers, which keep what a pty does not (speed, size, parity, stop bits).
bash tests/kernel/run.sh build/ci build/ci-armhf
