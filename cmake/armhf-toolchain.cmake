# Cross build for 32-bit ARM boards with hardware floating point (Debian's armhf), using
# Debian's g++-arm-linux-gnueabihf. The binaries run here under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries, headers and packages come from the ARM tree only, so that nothing built for the
# host can slip into the link; programs (cmake's helpers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The one exception: nlohmann-json is headers only and the same for every architecture, so its
# host package is named directly. Its headers sit in /usr/include, which Debian's cross compiler
# searches last, after the ARM tree's own.
set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH "nlohmann-json's CMake package")

# Debian's name for this architecture, for the package.
set(MBRTU_DEBIAN_ARCHITECTURE armhf)
