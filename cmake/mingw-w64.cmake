# Cross-compiles for 64-bit Windows with the mingw-w64 toolchain:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs are linked statically, so they need no DLL beyond Windows' own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DGRELAY_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model, whose C++ library has std::mutex, which GoogleTest
# needs. The program's own second thread, the capture's writer, is started
# with CreateThread and shares only atomics with the relay: it needs nothing
# of the thread model.
set(CMAKE_C_COMPILER ${DGRELAY_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DGRELAY_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DGRELAY_MINGW_PREFIX}-windres)

# Headers and libraries come from the target's tree, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DGRELAY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs built here run under Wine (or on Windows), not on the host.
find_program(DGRELAY_WINE wine)
if(DGRELAY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DGRELAY_WINE})
endif()

# Test discovery runs the test program, which needs Wine: it is done when
# ctest runs, not at build time, so a build needs no Wine at all.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
