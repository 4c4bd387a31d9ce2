# What every cross build with one of Debian's cross toolchains shares. The toolchain file that
# includes this sets MBRTU_CROSS_TRIPLET (Debian's GNU triplet, e.g. arm-linux-gnueabi) and
# CMAKE_SYSTEM_PROCESSOR first, and MBRTU_CROSS_TIME64 for a 32-bit target.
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

# A 32-bit target gets a 64-bit time_t, so that the log lines' dates go on past 2038-01-19 on a
# gateway installed today; glibc allows it only with 64-bit file offsets as well.
if(MBRTU_CROSS_TIME64)
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()
