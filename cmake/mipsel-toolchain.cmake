# Cross build for little-endian MIPS boards (MIPS32r2: MediaTek MT7621 and MT7628 routers and
# gateways, 24Kc/74Kc/1004Kc cores), using Debian's g++-mipsel-linux-gnu, whose baseline is
# MIPS32r2, o32. The binaries run here under qemu-mipsel (-cpu 24Kc, a core without a
# floating-point unit).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(MBRTU_CROSS_TRIPLET mipsel-linux-gnu)
set(MBRTU_CROSS_TIME64 ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Debian's name for this architecture, for the package.
set(MBRTU_DEBIAN_ARCHITECTURE mipsel)
