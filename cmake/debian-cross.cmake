# What the toolchains of Debian's cross builds share. The including file sets
# CMAKE_SYSTEM_PROCESSOR, cross_triple and debian_arch (Debian's name for the
# architecture, which names its tests). This builds with Debian's
# g++-<triple> and runs what it builds under qemu-user, with the target's
# libraries from /usr/<triple>; qemu's name for the CPU is the architecture's
# in packaging/platforms, which must give the same triplet.
set(CMAKE_SYSTEM_NAME Linux)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/platforms platform REGEX "^${debian_arch}[ \t]")
string(REGEX REPLACE "[ \t]+" ";" platform "${platform}")
list(LENGTH platform fields)
if(NOT fields EQUAL 7)
    message(FATAL_ERROR "packaging/platforms has no row for ${debian_arch}")
endif()
list(GET platform 1 platform_triple)
list(GET platform 2 qemu_cpu)
if(NOT platform_triple STREQUAL cross_triple)
    message(FATAL_ERROR "packaging/platforms gives ${debian_arch} the triplet ${platform_triple}, not ${cross_triple}")
endif()

set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu} -L /usr/${cross_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
