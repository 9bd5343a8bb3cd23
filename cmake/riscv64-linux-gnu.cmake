# Cross-compiles for Debian's riscv64 (64-bit RISC-V) with g++-riscv64-linux-gnu, run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(cross_triple riscv64-linux-gnu)
set(debian_arch riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
