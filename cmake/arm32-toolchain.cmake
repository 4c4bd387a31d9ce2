# Cross build for every 32-bit ARM board, ARMv5TE and up (ARM9, ARM11, Cortex-A, and AArch32 under
# an arm64 kernel), using Debian's armel toolchain g++-arm-linux-gnueabi: its baseline is ARMv5TE
# with software floating point, so one static binary runs on all of them. The binaries run here
# under qemu-arm (-cpu arm926 being the oldest CPU they must run on).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# Libraries, headers and packages come from the ARM tree only, so that nothing built for the
# host can slip into the link; programs (cmake's helpers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The one exception: nlohmann-json is headers only and the same for every architecture, so its
# host package is named directly. Its headers sit in /usr/include, which Debian's cross compiler
# searches last, after the ARM tree's own.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "nlohmann-json's CMake package")

# Debian's names for this architecture, for the packages: the same binary goes into both, since
# an armhf system may run on an ARMv6 board that no armhf (ARMv7) build runs on.
set(MBRTU_DEBIAN_ARCHITECTURE armhf armel)
