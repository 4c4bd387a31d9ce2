# Cross build for big-endian MIPS boards (MIPS32r2: Qualcomm Atheros SoCs of industrial cellular
# routers and OpenWrt gateways, 24Kc/74Kc cores), using Debian's g++-mips-linux-gnu, whose
# baseline is MIPS32r2, o32. The binaries run here under qemu-mips (-cpu 24Kc, a core without a
# floating-point unit).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(MBRTU_CROSS_TRIPLET mips-linux-gnu)
set(MBRTU_CROSS_TIME64 ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Debian 12 has no big-endian MIPS port, so no package: the static file alone.
