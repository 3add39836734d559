# The registration of the end-to-end suite: its cases (the executable
# target e2etests) and the test of the built-in settings (e2edefaults) as
# CTest tests against one program, started with a given command. Included
# by tests/e2e/CMakeLists.txt for the program of its own tree, and by
# tests/e2e-against/ for a program built or run elsewhere (the Windows
# program under Wine, a cross-built one under qemu, the program under
# valgrind). e2etests and e2edefaults may be imported executables.
include(GoogleTest)

# The fixtures whose cases run alone (RUN_SERIAL): those that time the
# relay (a ratio of round trips within one case), as the cases running
# beside them would take the processors they measure on; and the path MTU's,
# whose router must answer "packet too big": the system limits the ICMP
# errors of all its namespaces together, and the cases beside it that draw
# refusals and unreachables by the thousand (the counters' and the network
# answers' floods) can use that budget up, so that the answer never comes
# and the next datagram is too big again (seen in two full runs).
set(dgrelay_e2e_alone hostilescrapers pathmtu)

# dgrelay_add_e2e(PREFIX COMMAND word... [UNDER words] [TIMEOUT seconds]
#                 [ENVIRONMENT NAME=VALUE...])
# Registers every case of e2etests, named with PREFIX in front, and the
# test of the built-in settings, for the program that COMMAND starts. The
# tests get the environment:
#   DGRELAY_COMMAND  the words of COMMAND joined with spaces (the suite
#                    splits it on spaces, so no word may hold one)
#   DGRELAY_UNDER    UNDER: what the program runs under, comma-separated
#                    words among wine, valgrind and qemu; empty for the
#                    program run directly. The cases skip, with their
#                    reason, what cannot be tested there.
# and the ENVIRONMENT variables. TIMEOUT limits each test (180 s).
# Example, for the Windows build under Wine:
#   dgrelay_add_e2e(wine. COMMAND wine ${dir}/dgrelay.exe UNDER wine)
function(dgrelay_add_e2e prefix)
  cmake_parse_arguments(PARSE_ARGV 1 e2e "" "UNDER;TIMEOUT" "COMMAND;ENVIRONMENT")
  if(NOT e2e_COMMAND)
    message(FATAL_ERROR "dgrelay_add_e2e(${prefix}): no COMMAND")
  endif()
  if(NOT e2e_TIMEOUT)
    set(e2e_TIMEOUT 180)
  endif()
  foreach(word IN LISTS e2e_COMMAND e2e_ENVIRONMENT e2e_UNDER)
    if(word MATCHES "[ \t\n\"\\\\]" OR word MATCHES "\\$\\{")
      message(FATAL_ERROR "dgrelay_add_e2e(${prefix}): a blank, a quote, "
        "a backslash or \"\${\" in '${word}'")
    endif()
  endforeach()
  list(JOIN e2e_COMMAND " " command)
  list(JOIN dgrelay_e2e_alone "|" alonepattern)
  set(environment "DGRELAY_COMMAND=${command}" "DGRELAY_UNDER=${e2e_UNDER}"
    ${e2e_ENVIRONMENT})

  # A suite built elsewhere (an imported target) is listed when ctest runs;
  # one built in this tree right after its build.
  get_target_property(imported e2etests IMPORTED)
  if(imported)
    set(mode PRE_TEST)
  else()
    set(mode POST_BUILD)
  endif()
  string(MAKE_C_IDENTIFIER "${prefix}" id)
  gtest_discover_tests(e2etests
    TEST_PREFIX "${prefix}"
    TEST_LIST dgrelay_e2e_${id}
    DISCOVERY_MODE ${mode}
    DISCOVERY_TIMEOUT 60)
  # The environment is a list, which the discovery would split into
  # separate properties: it is set on the listed tests by a file of its
  # own, read by ctest after the discovery's.
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/e2e_${id}properties.cmake"
    CONTENT "if(dgrelay_e2e_${id})
  set_tests_properties(\${dgrelay_e2e_${id}} PROPERTIES
    ENVIRONMENT \"${environment}\" TIMEOUT ${e2e_TIMEOUT})
  set(alone \${dgrelay_e2e_${id}})
  list(FILTER alone INCLUDE REGEX \"[./](${alonepattern})[.]\")
  if(alone)
    set_tests_properties(\${alone} PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${CMAKE_CURRENT_BINARY_DIR}/e2e_${id}properties.cmake")
  dgrelay_add_e2e_defaults("${prefix}" "${e2e_TIMEOUT}" ${environment})
endfunction()

# dgrelay_add_e2e_defaults(PREFIX TIMEOUT NAME=VALUE...)
# The test of the built-in settings alone, PREFIXbuiltindefaults, with the
# given environment. It holds the lock on the fixed ports, so no two runs
# of it in one ctest run ever overlap (and the suite's own file lock keeps
# runs of other trees apart).
function(dgrelay_add_e2e_defaults prefix timeout)
  add_test(NAME "${prefix}builtindefaults" COMMAND e2edefaults)
  set_tests_properties("${prefix}builtindefaults" PROPERTIES
    ENVIRONMENT "${ARGN}"
    RESOURCE_LOCK dgrelay_default_ports
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    TIMEOUT ${timeout})
endfunction()
