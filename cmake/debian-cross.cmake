# The toolchain of every Debian cross build. FEET_TO_INCHES_ARCH, which the
# preset gives, is Debian's name for the architecture (it names the tests);
# the rest is its row of packaging/platforms, so that the table is the one
# place that says it: Debian's g++-TRIPLET builds, and qemu-QEMU runs what it
# builds, with the target's libraries from /usr/TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)

# try_compile's projects read this file again, knowing only what this list names.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FEET_TO_INCHES_ARCH)
list(REMOVE_DUPLICATES CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)

if(NOT DEFINED FEET_TO_INCHES_ARCH)
    message(FATAL_ERROR "FEET_TO_INCHES_ARCH is not set: set it to the Debian architecture, "
        "a row of packaging/platforms, or configure with the architecture's preset")
endif()
set(platform "")
# A name that is no plain word would be read as a regular expression.
if(FEET_TO_INCHES_ARCH MATCHES "^[a-z0-9-]+$")
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/platforms platform REGEX "^${FEET_TO_INCHES_ARCH}[ \t]")
    string(REGEX REPLACE "[ \t]+" ";" platform "${platform}")
endif()
list(LENGTH platform fields)
if(NOT fields EQUAL 7)
    message(FATAL_ERROR "packaging/platforms has no row for FEET_TO_INCHES_ARCH='${FEET_TO_INCHES_ARCH}'")
endif()
list(GET platform 1 cross_triple)
list(GET platform 2 qemu_cpu)
list(GET platform 3 static_kind)
if(qemu_cpu STREQUAL "-")
    message(FATAL_ERROR "packaging/platforms gives ${FEET_TO_INCHES_ARCH} no qemu CPU: it is no Debian cross build")
endif()
set(debian_arch ${FEET_TO_INCHES_ARCH})
# GNU's name for the CPU, the triplet's first part.
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${cross_triple})

# A static preset links the way the table says: where Debian's C library has
# no static PIE start-up file (rcrt1.o), -static-pie cannot link, and -static
# where it has one would give up address randomization.
set(linker_flags "")
if(DEFINED CMAKE_EXE_LINKER_FLAGS)
    separate_arguments(linker_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
endif()
if(("-static-pie" IN_LIST linker_flags AND NOT static_kind STREQUAL "pie") OR
   ("-static" IN_LIST linker_flags AND NOT static_kind STREQUAL "plain"))
    message(FATAL_ERROR "packaging/platforms links ${debian_arch}'s static program as '${static_kind}', unlike "
        "CMAKE_EXE_LINKER_FLAGS (${CMAKE_EXE_LINKER_FLAGS}): static-${debian_arch} inherits the wrong hidden preset")
endif()

set(CMAKE_CXX_COMPILER ${cross_triple}-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_cpu} -L /usr/${cross_triple})

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
