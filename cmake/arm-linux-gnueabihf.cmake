# Cross-compiles for Debian's armhf (32-bit ARM, hard-float) with g++-arm-linux-gnueabihf, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triple arm-linux-gnueabihf)
set(debian_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
