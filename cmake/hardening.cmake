# Hardening of the programs of this project (dgrelay and its tests), the
# flags a distribution builds a network daemon with, as the INTERFACE library
# dgrelay_hardening: the project's own targets link it, code of others built
# in the same tree (GoogleTest from source) gets none of it. Included once
# from the top-level CMakeLists.txt, before the targets are defined; on by
# default (-DDGRELAY_HARDENING=OFF leaves all of it out: the library is then
# empty).
#
# Each flag is tested first with the compiler or linker at hand and left out,
# with a line in the configure output, where it is not understood (another
# compiler, an older toolchain, a cross toolchain), so a build never fails on
# a flag it cannot have.
#
# ELF programs (Linux, also when cross-compiled):
#   -fstack-protector-strong         canaries in functions with arrays or
#                                    addresses taken
#   -D_FORTIFY_SOURCE=2              checked memcpy, snprintf, ... (glibc);
#                                    only in the optimising configurations
#                                    (Release, RelWithDebInfo, MinSizeRel):
#                                    without optimisation glibc ignores it and
#                                    warns, which DGRELAY_WERROR would make
#                                    an error.
#                                    Not with DGRELAY_SANITIZE either: the
#                                    sanitizers check those calls themselves
#                                    and the checked variants hide them.
#   -fstack-clash-protection         a frame larger than a page is probed
#                                    page by page as it grows
#   -fcf-protection                  x86 (32 and 64 bit) only: IBT and SHSTK
#                                    marks (the program is marked only if
#                                    every object linked in has them)
#   -Wl,-z,relro -Wl,-z,now          relocations read-only after start-up,
#                                    all symbols bound at start-up
#   PIE                              INTERFACE_POSITION_INDEPENDENT_CODE,
#                                    which turns on its users'
#                                    POSITION_INDEPENDENT_CODE, with
#                                    check_pie_supported(): -fPIE and -pie
#
# Statically linked programs (the Linux cross toolchain files) come in two
# kinds, which the toolchain file chooses:
#   set(DGRELAY_STATIC ON)       the toolchain file links the programs with
#                                -static (CMAKE_EXE_LINKER_FLAGS_INIT). Such
#                                a program cannot be a PIE (gcc's -static
#                                makes a fixed-address executable; -static
#                                with -static-pie makes one that crashes at
#                                start), so no PIE then: the objects are not
#                                built as PIE and no -pie is added.
#   set(DGRELAY_STATIC_PIE ON)   a static PIE instead: the toolchain file
#                                does not pass -static itself; the objects
#                                are built with -fPIE and linked with
#                                -static-pie here. It needs glibc's rcrt1.o
#                                for the target: Debian's cross C libraries
#                                have it for arm64 (and amd64), not for armhf
#                                or s390x, where configuring stops with an
#                                error saying so.
# Either may also be given as -D...=ON. Everything else above applies to
# both; -z now has nothing to bind in a static non-PIE program (it has no
# dynamic section) but does no harm.
#
# Windows (mingw-w64, linked statically):
#   -fstack-protector-strong         its support functions come from libssp,
#                                    linked statically like the rest, so the
#                                    program needs no DLL of its own; libssp
#                                    makes the canary with CryptGenRandom, so
#                                    the program imports ADVAPI32.dll, a part
#                                    of Windows like KERNEL32.dll
#   -D_FORTIFY_SOURCE=2              where mingw-w64's headers have checked
#                                    variants (also from libssp)
#   -Wl,--dynamicbase,--high-entropy-va,--nxcompat
#                                    ASLR with high entropy and DEP (the
#                                    binutils default since 2.36, made sure)
# Stack clash protection is the Windows default (every frame larger than a
# page is probed by ___chkstk_ms); the ELF link options and -fcf-protection
# (Windows' own control-flow guard is not a gcc feature) do not apply.
#
# The outcome is kept in the cache as DGRELAY_HARDENING_FLAGS,
# DGRELAY_HARDENING_PIE and DGRELAY_HARDENING_STATIC (INTERNAL) for the
# packaging checks (tests/packaging-check.sh).
include_guard(GLOBAL)

option(DGRELAY_HARDENING "Compile and link with the usual hardening flags" ON)
if(NOT DEFINED DGRELAY_STATIC)
  set(DGRELAY_STATIC OFF)
endif()
if(NOT DEFINED DGRELAY_STATIC_PIE)
  set(DGRELAY_STATIC_PIE OFF)
endif()
if(DGRELAY_STATIC OR DGRELAY_STATIC_PIE)
  set(dgrelay_static ON)
else()
  set(dgrelay_static OFF)
endif()
set(DGRELAY_HARDENING_STATIC ${dgrelay_static} CACHE INTERNAL
  "programs linked statically (DGRELAY_STATIC or DGRELAY_STATIC_PIE)")

add_library(dgrelay_hardening INTERFACE)
set(dgrelay_hardening_applied "")
if(NOT DGRELAY_HARDENING)
  set(DGRELAY_HARDENING_FLAGS "" CACHE INTERNAL "hardening flags in use")
  set(DGRELAY_HARDENING_PIE OFF CACHE INTERNAL "programs built as PIE")
  message(STATUS "dgrelay: hardening off (DGRELAY_HARDENING=OFF)")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# dgrelay_hardening_compile(FLAG [GENEX-CONDITION]): adds FLAG to the
# compiles of dgrelay_hardening's users when the compiler takes it (with
# -Werror: a flag that is only warned about counts as not taken).
function(dgrelay_hardening_compile flag)
  string(MAKE_C_IDENTIFIER "DGRELAY_CXX_HAS${flag}" var)
  set(CMAKE_REQUIRED_FLAGS "-Werror")
  check_cxx_compiler_flag("${flag}" ${var})
  if(${var})
    if(ARGC GREATER 1)
      target_compile_options(dgrelay_hardening INTERFACE "$<${ARGV1}:${flag}>")
    else()
      target_compile_options(dgrelay_hardening INTERFACE ${flag})
    endif()
    set(dgrelay_hardening_applied "${dgrelay_hardening_applied} ${flag}" PARENT_SCOPE)
  else()
    message(STATUS "dgrelay: hardening: the compiler does not take ${flag}; left out")
  endif()
endfunction()

# dgrelay_hardening_link(FLAG): adds the linker option FLAG (LINKER: syntax)
# to the links of dgrelay_hardening's users when the linker takes it.
function(dgrelay_hardening_link flag)
  string(MAKE_C_IDENTIFIER "DGRELAY_LD_HAS${flag}" var)
  set(CMAKE_REQUIRED_FLAGS "-Werror")
  check_linker_flag(CXX "${flag}" ${var})
  if(${var})
    target_link_options(dgrelay_hardening INTERFACE "${flag}")
    set(dgrelay_hardening_applied "${dgrelay_hardening_applied} ${flag}" PARENT_SCOPE)
  else()
    message(STATUS "dgrelay: hardening: the linker does not take ${flag}; left out")
  endif()
endfunction()

# _FORTIFY_SOURCE: only where the configuration optimises; -U first, so a
# compiler or CPPFLAGS that define it already (Ubuntu's gcc does) give no
# redefinition warning.
set(dgrelay_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

dgrelay_hardening_compile(-fstack-protector-strong)
if(DGRELAY_CXX_HAS_fstack_protector_strong)
  # Also at the link: where the C library lacks the canary's support
  # functions (mingw-w64's msvcrt), gcc then links libssp; statically with
  # -static, as the Windows build is.
  target_link_options(dgrelay_hardening INTERFACE -fstack-protector-strong)
endif()
if(NOT DGRELAY_SANITIZE)
  set(CMAKE_REQUIRED_FLAGS "-Werror -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
  check_cxx_source_compiles([[
#include <cstdio>
#include <cstring>
int main(int argc, char **argv) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", argc);
  std::memcpy(text, argv[0], 1);
  return text[0] == 0;
}]] DGRELAY_CXX_HAS_FORTIFY)
  unset(CMAKE_REQUIRED_FLAGS)
  if(DGRELAY_CXX_HAS_FORTIFY)
    target_compile_options(dgrelay_hardening INTERFACE
      "$<${dgrelay_optimised}:-U_FORTIFY_SOURCE>"
      "$<${dgrelay_optimised}:-D_FORTIFY_SOURCE=2>")
    set(dgrelay_hardening_applied
      "${dgrelay_hardening_applied} -D_FORTIFY_SOURCE=2(optimised configurations)")
  endif()
endif()

if(WIN32)
  dgrelay_hardening_link("LINKER:--dynamicbase")
  dgrelay_hardening_link("LINKER:--high-entropy-va")
  dgrelay_hardening_link("LINKER:--nxcompat")
  set(dgrelay_pie OFF)
else()
  dgrelay_hardening_compile(-fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
    dgrelay_hardening_compile(-fcf-protection)
  endif()
  dgrelay_hardening_link("LINKER:-z,relro")
  dgrelay_hardening_link("LINKER:-z,now")

  if(DGRELAY_STATIC_PIE)
    # -fPIE for every object, -static-pie for every link; no -pie from
    # check_pie_supported(), which would make the program dynamic again.
    if(" ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
      message(FATAL_ERROR "dgrelay: DGRELAY_STATIC_PIE: the link flags hold "
        "-static already, which with -static-pie makes a program that crashes; "
        "leave -static out of the toolchain file")
    endif()
    set(CMAKE_REQUIRED_FLAGS "-fPIE")
    check_linker_flag(CXX "-static-pie" DGRELAY_LD_HAS_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    if(NOT DGRELAY_LD_HAS_STATIC_PIE)
      message(FATAL_ERROR "dgrelay: DGRELAY_STATIC_PIE: this toolchain cannot "
        "link with -static-pie (no rcrt1.o for the target?); use DGRELAY_STATIC "
        "with -static instead")
    endif()
    set_property(TARGET dgrelay_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
    target_link_options(dgrelay_hardening INTERFACE -static-pie)
    set(dgrelay_pie ON)
    set(dgrelay_hardening_applied "${dgrelay_hardening_applied} PIE(-static-pie)")
  elseif(DGRELAY_STATIC)
    # See above: a -static program cannot be a PIE.
    set_property(TARGET dgrelay_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE OFF)
    set(dgrelay_pie OFF)
    message(STATUS "dgrelay: hardening: static build (DGRELAY_STATIC): no PIE")
  else()
    check_pie_supported(OUTPUT_VARIABLE dgrelay_pie_output LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      set_property(TARGET dgrelay_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
      set(dgrelay_pie ON)
      set(dgrelay_hardening_applied "${dgrelay_hardening_applied} PIE")
    else()
      set(dgrelay_pie OFF)
      message(STATUS "dgrelay: hardening: the toolchain cannot link a PIE; "
                     "left out (${dgrelay_pie_output})")
    endif()
  endif()
endif()

string(STRIP "${dgrelay_hardening_applied}" dgrelay_hardening_applied)
set(DGRELAY_HARDENING_FLAGS "${dgrelay_hardening_applied}" CACHE INTERNAL
  "hardening flags in use")
set(DGRELAY_HARDENING_PIE ${dgrelay_pie} CACHE INTERNAL "programs built as PIE")
message(STATUS "dgrelay: hardening: ${dgrelay_hardening_applied}")
