# Builds the Debian packages with CPack, checks each one's dependencies and files, installs all
# of them with dpkg into a scratch root and runs the installed command line from there.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)

run(dpkg --print-architecture)
string(STRIP "${RUN_OUTPUT}" arch)
set(same "(= ${VERSION})")
# Package, what its Depends must name, and files it must hold.
set(packages libvornssh7 libvornssh-dev libvorncore7 libvorncore-dev libvornsystemd7 libvornsystemd-dev vornsshctl)
set(libvornssh7_depends "libvorncore7 ${same}" "libvornsystemd7 ${same}" "libc6" "libstdc++6")
set(libvornssh7_files "/usr/lib/libvornssh.so.7")
set(libvornssh-dev_depends "libvornssh7 ${same}" "libvorncore-dev ${same}" "libvornsystemd7 ${same}")
set(libvornssh-dev_files "/usr/include/vornssh.h" "/usr/lib/libvornssh.so" "/usr/lib/pkgconfig/vornssh.pc"
  "/usr/lib/cmake/vornssh/vornsshConfig.cmake" "/usr/share/man/man3/libvornssh.3")
set(libvorncore7_depends "libc6")
set(libvorncore7_files "/usr/lib/libvorncore.so.7")
set(libvorncore-dev_depends "libvorncore7 ${same}")
set(libvorncore-dev_files "/usr/include/vorncore.h" "/usr/lib/libvorncore.so")
set(libvornsystemd7_depends "libsystemd0")
set(libvornsystemd7_files "/usr/lib/libvornsystemd.so.7")
set(libvornsystemd-dev_depends "libvornsystemd7 ${same}")
set(libvornsystemd-dev_files "/usr/include/vornsystemd.h" "/usr/lib/libvornsystemd.so")
set(vornsshctl_depends "libvornssh7 ${same}" "libvorncore7 ${same}" "libvornsystemd7 ${same}")
set(vornsshctl_files "/usr/bin/vornsshctl" "/usr/share/man/man1/vornsshctl.1"
  "/usr/share/bash-completion/completions/vornsshctl")

# Fails unless text holds prefix followed by each of the remaining arguments.
function(expect_each text prefix what)
  foreach(wanted IN LISTS ARGN)
    string(FIND "${text}" "${prefix}${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} lack ${wanted}:\n${text}")
    endif()
  endforeach()
endfunction()

set(debs "")
foreach(package IN LISTS packages)
  set(deb ${WORK_DIR}/out/${package}_${VERSION}_${arch}.deb)
  if(NOT EXISTS ${deb})
    file(GLOB made ${WORK_DIR}/out/*.deb)
    message(FATAL_ERROR "no package ${deb}; made: ${made}")
  endif()
  list(APPEND debs ${deb})
  run(dpkg-deb -f ${deb} Depends)
  expect_each("${RUN_OUTPUT}" "" "${package} Depends" ${${package}_depends})
  run(dpkg-deb -c ${deb})
  set(listing "${RUN_OUTPUT}")
  expect_each("${listing}" " ." "${package} files" ${${package}_files})
  # Nothing of the tests, benchmarks or demonstration is packaged.
  if(listing MATCHES "fake_sshd|_tests|vornssh_demo|_bench")
    message(FATAL_ERROR "${package} holds a build-only program:\n${listing}")
  endif()
endforeach()

# A scratch root with an empty package database. Its database knows none of the system's
# packages (libc6, libsystemd0, ...), which the machine itself has: hence --force-depends. dpkg
# runs the libraries' maintainer scripts (ldconfig) inside the root, so the root gets the shell
# and ldconfig they need, copied from the machine; ldconfig then writes the root's own cache.
# The log goes into the scratch tree as well: nothing of the machine changes.
set(root ${WORK_DIR}/root)
foreach(folder var/lib/dpkg/info var/lib/dpkg/updates var/lib/dpkg/triggers etc bin sbin usr/bin usr/sbin)
  file(MAKE_DIRECTORY ${root}/${folder})
endforeach()
file(TOUCH ${root}/var/lib/dpkg/status)
function(copy_into_root program)
  file(REAL_PATH ${program} real)
  file(COPY_FILE ${real} ${root}${program})
  execute_process(COMMAND ldd ${real} OUTPUT_VARIABLE needed ERROR_QUIET)
  string(REGEX MATCHALL "/[^ \n]+\.so[^ \n]*" libraries "${needed}")
  foreach(library IN LISTS libraries)
    get_filename_component(folder ${library} DIRECTORY)
    file(MAKE_DIRECTORY ${root}${folder})
    file(REAL_PATH ${library} real_library)
    file(COPY_FILE ${real_library} ${root}${library})
  endforeach()
endfunction()
copy_into_root(/bin/sh)
copy_into_root(/sbin/ldconfig)
run(dpkg --root=${root} --log=${WORK_DIR}/dpkg.log --force-depends -i ${debs})
run(dpkg --root=${root} -l)
foreach(package IN LISTS packages)
  if(NOT RUN_OUTPUT MATCHES "\nii  ${package} ")
    message(FATAL_ERROR "not installed in ${root}: ${package}\n${RUN_OUTPUT}")
  endif()
endforeach()

# The installed program finds the installed libraries beside it.
run(${root}/usr/bin/vornsshctl --version)
if(NOT RUN_OUTPUT STREQUAL "vornsshctl ${VERSION} (libvornssh.so.7)\n")
  message(FATAL_ERROR "installed vornsshctl --version: ${RUN_OUTPUT}")
endif()
run(ldd ${root}/usr/bin/vornsshctl)
if(NOT RUN_OUTPUT MATCHES "libvornssh\\.so\\.7 => ${root}/usr/bin/\\.\\./lib/libvornssh\\.so\\.7")
  message(FATAL_ERROR "vornsshctl does not run on the packaged library:\n${RUN_OUTPUT}")
endif()

# The development packages are complete: a consumer builds against the scratch root through
# find_package (whose targets name all three libraries) and runs.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${root}/usr)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
set(ENV{LD_LIBRARY_PATH} ${root}/usr/lib)
run(${WORK_DIR}/consumer/consumer_c)
