# SPDX-License-Identifier: MIT
# The README's list of the packages that scripts/setup.sh installs is setup.sh's own: the names of
# "scripts/setup.sh --list", in its order, are the words of the README's first code span after
# the line "<!-- scripts/setup.sh --list -->".
#   cmake -DSOURCE_DIR=TREE -P check_readme_packages.cmake
execute_process(COMMAND bash "${SOURCE_DIR}/scripts/setup.sh" --list
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR listed STREQUAL "")
  message(FATAL_ERROR "scripts/setup.sh --list failed (${status}): ${errors}")
endif()
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" installed "${listed}")

set(marker "<!-- scripts/setup.sh --list -->")
file(READ "${SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no line ${marker} before its list of packages")
endif()
string(SUBSTRING "${readme}" ${at} -1 rest)
if(NOT rest MATCHES "^${marker}[ \t]*\n`([^`]+)`")
  message(FATAL_ERROR "README.md: no code span directly below ${marker}")
endif()
string(STRIP "${CMAKE_MATCH_1}" words)
string(REGEX REPLACE "[ \t\n]+" ";" documented "${words}")

if(NOT documented STREQUAL installed)
  set(missing ${installed})
  set(extra ${documented})
  list(REMOVE_ITEM missing ${documented})
  list(REMOVE_ITEM extra ${installed})
  foreach(name installed documented missing extra)
    list(JOIN ${name} " " ${name})
  endforeach()
  message(FATAL_ERROR "README.md's packages differ from scripts/setup.sh's (in names or in order)\n"
    "setup.sh:  ${installed}\nREADME.md: ${documented}\n"
    "not in README.md: ${missing}\nnot in setup.sh: ${extra}")
endif()
list(LENGTH installed count)
message(STATUS "README.md lists the ${count} packages of scripts/setup.sh")
