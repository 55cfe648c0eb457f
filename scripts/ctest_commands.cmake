# SPDX-License-Identifier: MIT
# Every test of a configured build as CTest runs it: one line a test, its name, then the words of
# its command (none while its program is not built), separated by tabs (from `ctest --show-only=json-v1`, so a new test program or a new
# fuzzer's replay is in the list by being a test).
#   cmake -DBUILD=build/ci -DOUT=build/ci/ctest_commands -P ctest_commands.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${BUILD}" --show-only=json-v1
  OUTPUT_VARIABLE json RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed in ${BUILD} (${status})")
endif()
string(JSON count LENGTH "${json}" tests)
set(lines "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" tests ${i} name)
    set(line "${name}")
    # A test whose program is not built yet has no command: its name alone.
    string(JSON words ERROR_VARIABLE none LENGTH "${json}" tests ${i} command)
    if(NOT none AND words GREATER 0)
      math(EXPR lastWord "${words} - 1")
      foreach(w RANGE ${lastWord})
        string(JSON word GET "${json}" tests ${i} command ${w})
        string(APPEND line "\t${word}")
      endforeach()
    endif()
    string(APPEND lines "${line}\n")
  endforeach()
endif()
file(WRITE "${OUT}" "${lines}")
