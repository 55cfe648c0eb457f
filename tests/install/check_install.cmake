# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix, then checks what the installed library exports and
# that a consumer builds against it in C and C++, through find_package and through pkg-config.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE library ${prefix}/*/libvornssh.so.7)
list(LENGTH library found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "expected one installed libvornssh.so.7, found: ${library}")
endif()
get_filename_component(libdir ${library} DIRECTORY)
foreach(name libvorncore.so.7 libvornsystemd.so.7 libvornssh.so libvorncore.so libvornsystemd.so
    pkgconfig/vornssh.pc pkgconfig/vorncore.pc pkgconfig/vornsystemd.pc cmake/vornssh/vornsshConfig.cmake
    cmake/vorncore/vorncoreConfig.cmake cmake/vornsystemd/vornsystemdConfig.cmake)
  if(NOT EXISTS ${libdir}/${name})
    message(FATAL_ERROR "not installed: ${libdir}/${name}")
  endif()
endforeach()
foreach(header vornssh.h vorncore.h vornsystemd.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()

# Each library: its SONAME, and nothing but its functions among its defined dynamic symbols;
# then, in pairs, each later version node and the name of the variable that lists its functions.
#   check_library(PATH SONAME "FUNCTIONS" NODE [LATER_NODE LATER_FUNCTIONS_VARIABLE]...)
function(check_library path soname expected version_node)
  set(nodes ${version_node})
  set(functions_of_${version_node} ${expected})
  set(wanted ${expected})
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs node variable)
    list(APPEND nodes ${node})
    set(functions_of_${node} ${${variable}})
    list(APPEND wanted ${${variable}})
  endwhile()
  run(readelf -d ${path})
  string(REPLACE "." "\\." pattern "${soname}")
  if(NOT RUN_OUTPUT MATCHES "Library soname: \\[${pattern}\\]")
    message(FATAL_ERROR "SONAME of ${path} is not ${soname}:\n${RUN_OUTPUT}")
  endif()
  set(dynamic "${RUN_OUTPUT}")
  run(nm -D --defined-only --format=posix ${path})
  string(REGEX MATCHALL "[^\n]+" lines "${RUN_OUTPUT}")
  set(exported "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([A-Za-z0-9_.]+)(@[^ ]*)? ([A-Za-z]) ")
      message(FATAL_ERROR "unexpected nm line: ${line}")
    endif()
    # A version node itself is listed as an absolute symbol of that name.
    if(CMAKE_MATCH_3 STREQUAL "A" AND CMAKE_MATCH_1 IN_LIST nodes)
      continue()
    endif()
    if(NOT CMAKE_MATCH_3 STREQUAL "T")
      message(FATAL_ERROR "exported symbol of ${soname} that is not a function: ${line}")
    endif()
    list(APPEND exported ${CMAKE_MATCH_1})
  endforeach()
  list(SORT exported)
  list(SORT wanted)
  if(NOT exported STREQUAL wanted)
    message(FATAL_ERROR "${soname} exports differ\n  exported: ${exported}\n  expected: ${wanted}")
  endif()
  # Each function carries the version node that brought it.
  run(objdump -T ${path})
  foreach(node IN LISTS nodes)
    string(REPLACE "." "\\." node_pattern "${node}")
    foreach(function IN LISTS functions_of_${node})
      if(NOT RUN_OUTPUT MATCHES "[ \t]${node_pattern}[ \t]+${function}\n")
        message(FATAL_ERROR "${function} of ${soname} does not carry version ${node}:\n${RUN_OUTPUT}")
      endif()
    endforeach()
  endforeach()
  set(RUN_OUTPUT "${dynamic}" PARENT_SCOPE)
endfunction()

check_library(${library} libvornssh.so.7 "${EXPECTED}" VORNSSH_7)
if(NOT RUN_OUTPUT MATCHES "Shared library: \\[libvornsystemd\\.so\\.7\\]")
  message(FATAL_ERROR "libvornssh.so.7 does not link libvornsystemd.so.7:\n${RUN_OUTPUT}")
endif()
check_library(${libdir}/libvornsystemd.so.7 libvornsystemd.so.7 "${EXPECTED_WRAPPER}" VORNSYSTEMD_7
  VORNSYSTEMD_7.1 EXPECTED_WRAPPER_7_1 VORNSYSTEMD_7.2 EXPECTED_WRAPPER_7_2 VORNSYSTEMD_7.3 EXPECTED_WRAPPER_7_3)
if(NOT RUN_OUTPUT MATCHES "Shared library: \\[libsystemd\\.so\\.0\\]")
  message(FATAL_ERROR "libvornsystemd.so.7 does not link libsystemd:\n${RUN_OUTPUT}")
endif()

# The core library's functions all carry its node.
run(objdump -T ${libdir}/libvorncore.so.7)
string(REGEX MATCHALL "[^\n]+ VLIBC[A-Za-z]+\n" core_functions "${RUN_OUTPUT}")
list(LENGTH core_functions core_count)
string(REGEX MATCHALL "[ \t]VORNCORE_7[ \t]+VLIBC[A-Za-z]+\n" core_versioned "${RUN_OUTPUT}")
list(LENGTH core_versioned core_versioned_count)
if(core_count EQUAL 0 OR NOT core_count EQUAL core_versioned_count)
  message(FATAL_ERROR "libvorncore.so.7: not every function carries VORNCORE_7:\n${RUN_OUTPUT}")
endif()

# Nothing installed carries a RUNPATH or RPATH: the libraries are found where the system's are.
foreach(file ${library} ${libdir}/libvorncore.so.7 ${libdir}/libvornsystemd.so.7 ${prefix}/bin/vornsshctl)
  run(readelf -d ${file})
  if(RUN_OUTPUT MATCHES "RUNPATH|RPATH")
    message(FATAL_ERROR "${file} carries a run path:\n${RUN_OUTPUT}")
  endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} ${libdir})

# Every header compiles alone, without a warning, for every C and C++ consumer: with gcc, and
# with clang where it is installed, which also finds a C99 type that a system header's macro
# brings into C89 (gcc stays silent about what such a macro expands to).
set(compilers cc)
find_program(CLANG clang)
if(CLANG)
  list(APPEND compilers ${CLANG})
else()
  message(STATUS "clang not installed: the headers are compiled with cc alone")
endif()
foreach(compiler IN LISTS compilers)
  foreach(standard c89 c99 c11 c17 c++98 c++03 c++11 c++14 c++17 c++20)
    set(language c)
    if(standard MATCHES "^c\\+\\+")
      set(language c++)
    endif()
    foreach(header vornssh.h vorncore.h vornsystemd.h)
      file(WRITE ${WORK_DIR}/header_${header}.in "#include <${header}>\n")
      execute_process(COMMAND ${compiler} -x ${language} -std=${standard} -Wall -Wextra -Wpedantic -Werror
          -fsyntax-only -I${prefix}/include ${WORK_DIR}/header_${header}.in RESULT_VARIABLE result ERROR_VARIABLE err)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "${header} does not compile as ${standard} with ${compiler}:\n${err}")
      endif()
    endforeach()
  endforeach()
endforeach()

# The command line, its completion, the manual pages and the lock folder's tmpfiles.d entries;
# the program binds the library's functions by their version and runs from the installed tree.
foreach(file bin/vornsshctl share/bash-completion/completions/vornsshctl share/man/man1/vornsshctl.1
    lib/tmpfiles.d/libvorncore7.conf
    etc/profile.d/vornsshctl-try.sh lib/systemd/system/vornsshctl-try-boot.service
    share/man/man3/libvornssh.3 share/man/man3/VORNServiceSSHConfSet.3 share/man/man3/libvorncore.3
    share/man/man3/VLIBCErrGet.3 share/man/man3/libvornsystemd.3 share/man/man3/VORNCSystemdStart.3)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
run(objdump -T ${prefix}/bin/vornsshctl)
if(NOT RUN_OUTPUT MATCHES "\\(VORNSSH_7\\)[ \t]+VORNServiceSSHConfSet\n")
  message(FATAL_ERROR "vornsshctl does not bind VORNServiceSSHConfSet@VORNSSH_7:\n${RUN_OUTPUT}")
endif()
if(RUN_OUTPUT MATCHES "ScanClientProcesses|ScanProcessesOfClient")
  message(FATAL_ERROR "vornsshctl takes the scan from the library's exports:\n${RUN_OUTPUT}")
endif()
run(${prefix}/bin/vornsshctl --version)
if(NOT RUN_OUTPUT STREQUAL "vornsshctl ${VERSION} (libvornssh.so.7)\n")
  message(FATAL_ERROR "installed vornsshctl --version: ${RUN_OUTPUT}")
endif()
foreach(page share/man/man1/vornsshctl.1 share/man/man3/libvornssh.3 share/man/man3/libvorncore.3
    share/man/man3/libvornsystemd.3)
  execute_process(COMMAND groff -t -man -z -ww ${prefix}/${page} RESULT_VARIABLE result ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff finds fault with ${page}:\n${warnings}")
  endif()
endforeach()
run(bash -n ${prefix}/share/bash-completion/completions/vornsshctl)

# The usual staging install: DESTDIR in front of the prefix, every file inside it.
set(staging ${WORK_DIR}/staging)
set(ENV{DESTDIR} ${staging})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/vornssh)
unset(ENV{DESTDIR})
foreach(file bin/vornsshctl include/vornssh.h share/man/man3/libvornssh.3)
  if(NOT EXISTS ${staging}/opt/vornssh/${file})
    message(FATAL_ERROR "not staged under DESTDIR: ${file}")
  endif()
endforeach()
file(GLOB staged_top RELATIVE ${staging} ${staging}/*)
if(NOT staged_top STREQUAL "opt")
  message(FATAL_ERROR "DESTDIR install wrote outside its prefix: ${staged_top}")
endif()

# A consumer through find_package, compiled as C and as C++.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(program consumer_c consumer_cxx)
  run(${WORK_DIR}/consumer/${program})
endforeach()

# The same through pkg-config, whose files name the install's own absolute folders. The links
# take no run path and no LD_LIBRARY_PATH, as at any prefix the linker does not search by itself:
# what pkg-config gives must name every library that libvornssh.so.7 needs.
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run(pkg-config --cflags --libs vornssh)
string(STRIP "${RUN_OUTPUT}" flags)
if(NOT flags STREQUAL "-I${prefix}/include -L${libdir} -lvornssh -lvorncore -lvornsystemd")
  message(FATAL_ERROR "pkg-config --cflags --libs vornssh: ${flags}")
endif()
foreach(module vorncore vornsystemd)
  run(pkg-config --cflags --libs ${module})
  string(STRIP "${RUN_OUTPUT}" module_flags)
  if(NOT module_flags STREQUAL "-I${prefix}/include -L${libdir} -l${module}")
    message(FATAL_ERROR "pkg-config --cflags --libs ${module}: ${module_flags}")
  endif()
endforeach()
separate_arguments(flags UNIX_COMMAND "${flags}")
set(link ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH cc)
run(${link} ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc ${flags})
run(${WORK_DIR}/consumer_pc)

# The manual's example program and unit (libvornssh(3), EXAMPLES) are the project's own
# (examples/), and the program builds from the installed page as the page says, through
# pkg-config, threads and all, in C99 without a warning. It is not run: it would register with
# this machine and start its daemon (its test runs it in a sandbox, under that unit).
include(${CMAKE_CURRENT_LIST_DIR}/example_from_page.cmake)
foreach(example vornssh-example.c vornssh-example.service)
  example_from_page(${prefix}/share/man/man3/libvornssh.3 ${example} text)
  file(READ ${EXAMPLES_DIR}/${example} wanted)
  if(NOT text STREQUAL wanted)
    file(WRITE ${WORK_DIR}/${example}.from-page "${text}")
    message(FATAL_ERROR "libvornssh(3) shows another ${example} than examples/ holds: "
      "diff ${EXAMPLES_DIR}/${example} ${WORK_DIR}/${example}.from-page")
  endif()
  file(WRITE ${WORK_DIR}/${example} "${text}")
endforeach()
run(${link} -std=c99 -Wall -Wextra -Wpedantic -Werror ${WORK_DIR}/vornssh-example.c -o ${WORK_DIR}/vornssh-example
  ${flags} -pthread)
run(readelf -d ${WORK_DIR}/vornssh-example)
if(RUN_OUTPUT MATCHES "RUNPATH|RPATH")
  message(FATAL_ERROR "the example carries a run path:\n${RUN_OUTPUT}")
endif()
