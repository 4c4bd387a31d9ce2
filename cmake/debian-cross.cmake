# What every cross build with one of Debian's cross toolchains shares. The toolchain file that
# includes this sets MBRTU_CROSS_TRIPLET (Debian's GNU triplet, e.g. arm-linux-gnueabi) and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${MBRTU_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MBRTU_CROSS_TRIPLET}-g++)

# Libraries, headers and packages come from the target's tree only, so that nothing built for
# the host can slip into the link; programs (cmake's helpers) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${MBRTU_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
