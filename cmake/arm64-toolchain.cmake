# Cross build for 64-bit ARM boards (AArch64) on a 64-bit OS, using Debian's
# g++-aarch64-linux-gnu. The binaries run here under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MBRTU_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Debian's name for this architecture, for the package.
set(MBRTU_DEBIAN_ARCHITECTURE arm64)
