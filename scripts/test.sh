#!/usr/bin/env bash
# Installs what is missing, checks the style, builds, and runs every test, in the stages below,
# each begun by `stage NAME`; docs/development.md ("The test command") says what each does, and
# a test holds its list to these (tests/scripts/docs_packages_stages_sizes_test.py): a new stage
# is a `stage` line here and an item there.
# Its builds are the ci presets' (build/ci, build/ci-arm32, build/ci-arm64, build/ci-mipsel,
# build/ci-mips): the release ones with warnings as errors.
# MBRTU_QUICK=1 stops after the stage host (the host's build and tests): the edit-test loop,
# without sanitizers, fuzzing, packages, emulation or kernels.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '\n== stage %s\n' "$1"; }

quick=0
[ "${MBRTU_QUICK:-0}" = 0 ] || quick=1
if ((quick)); then bash scripts/install-deps.sh quick; else bash scripts/install-deps.sh test; fi

stage lint
bash scripts/lint.sh

stage host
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

stage sanitize
bash scripts/sanitize.sh

stage fuzz
bash scripts/fuzz.sh

stage package
# Builds the cross presets as well; the big-endian MIPS build has no package, its static file is
# checked alone.
bash scripts/package.sh ci ci-arm32 ci-arm64 ci-mipsel ci-mips
bash tests/scripts/package_test.sh build/packages/*.deb mips=build/ci-mips/mbrtu
bash tests/scripts/reproducible_test.sh

stage cross
# The 32-bit builds' time_t is 64 bits wide: their log lines' dates past 2038, on the oldest ARM
# CPU and on the MIPS cores of the end-to-end runs below.
while read -r build emulator cpu; do
  cmake --build "build/$build" --target log_dates_check </dev/null
  QEMU_CPU="$cpu" "$emulator" "build/$build/log_dates_check" </dev/null
done <<'BUILDS'
ci-arm32 qemu-arm arm926
ci-mipsel qemu-mipsel 24Kf
ci-mips qemu-mips 74Kf
BUILDS

# The end-to-end cases again, run by the host's test program against the cross-built binaries.
# No binfmt_misc is assumed: qemu is put in front of the binary, and QEMU_CPU chooses the CPU it
# emulates. The 32-bit ARM binary runs every case on the oldest CPU it is built for (ARM926,
# ARMv5TE), and the send and monitor cases on an ARM1176 (ARMv6) and a Cortex-A15 (ARMv7); the
# arm64 binary every case on a Cortex-A53, the plain ARMv8.0 of the smallest 64-bit boards. The
# MIPS binaries run every case on MIPS32r2 cores, the little-endian one on a 24K and the
# big-endian one on a 74K, whose run shows that nothing assumes a little-endian CPU. Those cores
# come with a floating-point unit here: the routers' have none, and their kernel emulates one,
# which qemu-user does not (the kernel stage's Malta runs the mipsel binary on a 24Kc so).
e2e_under() {
  local cpu="$1" emulator="$2" binary="$3"
  shift 3
  echo "end-to-end tests against $binary under $emulator -cpu $cpu:"
  QEMU_CPU="$cpu" MBRTU_BINARY="$PWD/$binary" MBRTU_EMULATOR="$emulator" \
    ctest --test-dir build/ci -L e2e -j"$jobs" --output-on-failure "$@"
}
e2e_under arm926 qemu-arm build/ci-arm32/mbrtu
e2e_under arm1176 qemu-arm build/ci-arm32/mbrtu -R '^(Send|Monitor)\.'
e2e_under cortex-a15 qemu-arm build/ci-arm32/mbrtu -R '^(Send|Monitor)\.'
e2e_under cortex-a53 qemu-aarch64 build/ci-arm64/mbrtu
e2e_under 24Kf qemu-mipsel build/ci-mipsel/mbrtu
e2e_under 74Kf qemu-mips build/ci-mips/mbrtu

stage kernel
# The x86-64, ARM and mipsel binaries on Debian's own kernels under qemu-system-x86_64, -arm,
# -aarch64 and -mipsel, board by board: the UARTs' and USB adapters' drivers that the boards of
# tests/kernel/boards.toml name, which keep what a pty does not (speed, size, parity, stop bits).
bash tests/kernel/run.sh build/ci build/ci-arm32 build/ci-arm64 build/ci-mipsel

stage service
# The amd64 package installed on a Debian 12 guest, its unit mbrtu-read@.service run by systemd:
# the journal, the sandbox, stop, an adapter plugged in late, unplugged and present at boot.
bash tests/service/run.sh build/packages/mbrtu_*_amd64.deb
