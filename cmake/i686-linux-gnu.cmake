# Cross-compiles for Debian's i386 (32-bit x86) with g++-i686-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(cross_triple i686-linux-gnu)
set(debian_arch i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
