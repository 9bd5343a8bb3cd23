# Cross-compiles for Debian's loong64 (64-bit LoongArch) with Debian 13's g++-loongarch64-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(cross_triple loongarch64-linux-gnu)
set(debian_arch loong64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
