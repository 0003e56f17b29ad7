cmake_minimum_required(VERSION 3.25)
# Defines one test for each suite of a test program: run at build time as
#   cmake -D EXE=<program> -D OUT=<file> -D WORKDIR=<dir> [-D LOCK=<name>]
#         [-D DISABLED=<suites>] -P gtest_suites.cmake
# (DISABLED: suites that are defined but not run, so that ctest names them as not run.)
# The AddressSanitizer build runs its tests a suite to a process: an instrumented program's
# start and its leak check at exit cost about 0.4 s of a core, paid per test otherwise.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# A suite's line starts in the first column and ends its name with a dot; its tests follow,
# indented. Parameterised suites carry their prefix ("Rates/OrganLab.").
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    list(APPEND suites "${CMAKE_MATCH_1}")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT DEFINED "tests_${suite}")
      set("tests_${suite}" 0)
    endif()
  elseif(line MATCHES "^  [A-Za-z_]" AND DEFINED suite)
    math(EXPR "tests_${suite}" "${tests_${suite}} + 1")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no tests")
endif()
list(REMOVE_DUPLICATES suites)

set(script "")
foreach(suite IN LISTS suites)
  # A suite runs its tests one after another: its bound for a hang is five minutes a test.
  math(EXPR timeout "300 * ${tests_${suite}}")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  string(APPEND script
    "add_test([=[${suite}.*]=] [==[${EXE}]==] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${suite}.*]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "TIMEOUT ${timeout}")
  if(LOCK)
    string(APPEND script " RESOURCE_LOCK ${LOCK} COST 1000")
  endif()
  if(suite IN_LIST DISABLED)
    string(APPEND script " DISABLED TRUE")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${OUT}" "${script}")
