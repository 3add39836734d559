# What every CMake project of this repository shares (the program's, fuzz/
# and bench/), included right after project():
#   - C++17 without compiler extensions;
#   - dgrelay_default_build_type(TYPE): the build type when none is given;
#   - dgrelay_warnings, an INTERFACE library with the warnings the project's
#     own targets are compiled with (-Wall -Wextra), errors with
#     -DDGRELAY_WERROR=ON. Only the targets that link it get them: code of
#     others built in the same tree (GoogleTest from source) keeps its own.
#
# -Werror is an option, off by default: a newer compiler, or a distribution's
# default flags, may warn where this one does not, and that must not stop a
# user's build. The test stages turn it on under CI (tests/lib.sh).
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

option(DGRELAY_WERROR "Treat the compiler's warnings as errors" OFF)

# dgrelay_default_build_type(TYPE): makes TYPE the cached build type of a
# single-configuration generator (Makefiles, Ninja) that was given none; a
# multi-configuration generator (Ninja Multi-Config, Visual Studio) picks the
# configuration when it builds, so there is nothing to choose here.
function(dgrelay_default_build_type type)
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT multi AND NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE ${type} CACHE STRING
      "Build type: Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
    set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS
      Debug Release RelWithDebInfo MinSizeRel)
  endif()
endfunction()

add_library(dgrelay_warnings INTERFACE)
target_compile_options(dgrelay_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${DGRELAY_WERROR}>:-Werror>)
