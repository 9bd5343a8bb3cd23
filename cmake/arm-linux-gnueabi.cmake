# Cross-compiles for Debian's armel (32-bit ARM, soft-float EABI) with g++-arm-linux-gnueabi, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triple arm-linux-gnueabi)
set(debian_arch armel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
