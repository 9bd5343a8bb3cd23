# Cross-compiles for Debian's ppc64el (64-bit POWER, little-endian) with g++-powerpc64le-linux-gnu, run under qemu-ppc64le.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(cross_triple powerpc64le-linux-gnu)
set(debian_arch ppc64el)
set(qemu_cpu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
