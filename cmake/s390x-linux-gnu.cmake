# Cross-compiles for 64-bit IBM Z Linux (Debian s390x) with Debian's cross
# compiler (package g++-s390x-linux-gnu):
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# The programs are linked statically; the tests run them under
# qemu-s390x-static (package qemu-user-static). The one big-endian target:
# host order is network order there, so code that takes the host to be
# little-endian (a byte swap where htons belongs) fails its tests, while a
# conversion left out fails on the little-endian targets.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DGRELAY_CROSS_TRIPLE s390x-linux-gnu)
set(DGRELAY_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
