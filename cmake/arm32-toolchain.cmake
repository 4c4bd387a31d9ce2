# Cross build for every 32-bit ARM board, ARMv5TE and up (ARM9, ARM11, Cortex-A, and AArch32 under
# an arm64 kernel), using Debian's armel toolchain g++-arm-linux-gnueabi: its baseline is ARMv5TE
# with software floating point, so one static binary runs on all of them. The binaries run here
# under qemu-arm (-cpu arm926 being the oldest CPU they must run on).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MBRTU_CROSS_TRIPLET arm-linux-gnueabi)
set(MBRTU_CROSS_TIME64 ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Debian's names for this architecture, for the packages: the same binary goes into both, since
# an armhf system may run on an ARMv6 board that no armhf (ARMv7) build runs on.
set(MBRTU_DEBIAN_ARCHITECTURE armhf armel)
