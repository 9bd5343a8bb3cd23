# What the toolchains of Debian's cross builds share. The including file sets
# CMAKE_SYSTEM_PROCESSOR, cross_triple, debian_arch (Debian's name for the
# architecture, which names its tests) and, where qemu-user names the CPU
# otherwise than CMake does, qemu_cpu. This builds with Debian's g++-<triple>
# and runs what it builds under qemu-user, with the target's libraries from
# /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT DEFINED qemu_cpu)
    set(qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu} -L /usr/${cross_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
