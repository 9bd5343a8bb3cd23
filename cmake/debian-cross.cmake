# What the toolchains of Debian's cross builds share. The including file sets
# CMAKE_SYSTEM_PROCESSOR (also qemu-user's name for the CPU) and cross_triple;
# this builds with Debian's g++-<triple> and runs what it builds under
# qemu-user, with the target's libraries from /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${cross_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
