# Cross-compiles for Debian's ppc64el (64-bit POWER, little-endian) with g++-powerpc64le-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(cross_triple powerpc64le-linux-gnu)
set(debian_arch ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
