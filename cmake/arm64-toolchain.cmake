# Cross build for 64-bit ARM boards (AArch64) on a 64-bit OS, using Debian's
# g++-aarch64-linux-gnu. The binaries run here under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and packages come from the AArch64 tree only, so that nothing built for the
# host can slip into the link; programs (cmake's helpers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# nlohmann-json is headers only and the same for every architecture: its host package is named
# directly (its headers in /usr/include, searched last by Debian's cross compiler).
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "nlohmann-json's CMake package")

# Debian's name for this architecture, for the package.
set(MBRTU_DEBIAN_ARCHITECTURE arm64)
