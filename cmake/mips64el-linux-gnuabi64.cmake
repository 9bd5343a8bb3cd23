# Cross-compiles for Debian's mips64el (64-bit MIPS, little-endian, n64 ABI) with g++-mips64el-linux-gnuabi64, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(cross_triple mips64el-linux-gnuabi64)
set(debian_arch mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
