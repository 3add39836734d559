# Cross-compiles for 32-bit ARM Linux, ARMv7 with hardware floating point
# (Debian armhf), with Debian's cross compiler (package
# g++-arm-linux-gnueabihf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# The programs are linked statically; the tests run them under
# qemu-arm-static (package qemu-user-static). A 32-bit target: time_t,
# long and pointers are 4 bytes wide.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DGRELAY_CROSS_TRIPLE arm-linux-gnueabihf)
set(DGRELAY_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
