# Cross-compiles for Debian's s390x (64-bit IBM Z, big-endian) with g++-s390x-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triple s390x-linux-gnu)
set(debian_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
