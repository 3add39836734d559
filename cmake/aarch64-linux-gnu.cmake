# Cross-compiles for 64-bit ARM Linux (Debian arm64) with Debian's cross
# compiler (package g++-aarch64-linux-gnu):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The programs are linked statically (static-pie); the tests run them under
# qemu-aarch64-static (package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DGRELAY_CROSS_TRIPLE aarch64-linux-gnu)
set(DGRELAY_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
