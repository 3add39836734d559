# The part shared by the Linux cross toolchain files (aarch64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake, s390x-linux-gnu.cmake). Each sets
# CMAKE_SYSTEM_PROCESSOR, DGRELAY_CROSS_TRIPLE (the GNU triple of Debian's
# cross compiler, package g++-TRIPLE) and DGRELAY_CROSS_QEMU (the qemu
# user-mode emulator, package qemu-user-static), then includes this file.
#
# The programs are linked statically, so they run on any Linux of that
# architecture, and under qemu without the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${DGRELAY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DGRELAY_CROSS_TRIPLE}-g++)

# Headers and libraries come from the target's tree, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DGRELAY_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static and position independent (-static-pie) where the target's C library
# has the start file for it (rcrt1.o: Debian ships it for arm64, not for
# armhf or s390x); plain -static elsewhere, a program at a fixed address.
# The two kinds are told to cmake/hardening.cmake and the packaging by
# DGRELAY_STATIC_PIE and DGRELAY_STATIC (one of them on).
set(DGRELAY_STATIC OFF)
set(DGRELAY_STATIC_PIE OFF)
execute_process(
  COMMAND ${CMAKE_C_COMPILER} -print-file-name=rcrt1.o
  OUTPUT_VARIABLE dgrelay_rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE dgrelay_rcrt1_status)
if(dgrelay_rcrt1_status EQUAL 0 AND IS_ABSOLUTE "${dgrelay_rcrt1}"
   AND EXISTS "${dgrelay_rcrt1}")
  set(DGRELAY_STATIC_PIE ON)
  set(CMAKE_C_FLAGS_INIT "-fPIE")
  set(CMAKE_CXX_FLAGS_INIT "-fPIE")
  # Of -pie, -no-pie and -static-pie the last one counts, and CMake puts the
  # one for POSITION_INDEPENDENT_CODE after the link flags: -static-pie ends
  # the link line instead, so the program stays a static PIE whatever the
  # project adds (with the hardening off too).
  foreach(lang C CXX)
    set(CMAKE_${lang}_LINK_EXECUTABLE
      "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -static-pie")
  endforeach()
else()
  set(DGRELAY_STATIC ON)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# Test programs built here run under qemu user mode, named explicitly:
# the host need not have binfmt_misc set up for the architecture.
find_program(DGRELAY_QEMU NAMES ${DGRELAY_CROSS_QEMU}-static ${DGRELAY_CROSS_QEMU})
if(DGRELAY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DGRELAY_QEMU})
endif()

# Test discovery runs the test program, which needs qemu: it is done when
# ctest runs, not at build time, so a build needs no emulator at all.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
