# Cross-compiles for Debian's mipsel (32-bit MIPS, little-endian) with g++-mipsel-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(cross_triple mipsel-linux-gnu)
set(debian_arch mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
