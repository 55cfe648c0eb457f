# SPDX-License-Identifier: MIT
# Checks the Debian packages that scripts/package.sh made: each one's fields and dependencies,
# its files, nothing of the tests in any, no run path, the symbols and shlibs of the libraries.
#   cmake -DPACKAGE_DIR=build/packages -DVERSION=7.2.0-1 -P tests/install/check_packages.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(dpkg --print-architecture)
string(STRIP "${RUN_OUTPUT}" arch)
run(dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${RUN_OUTPUT}" triplet)
string(REGEX REPLACE "-[^-]+$" "" upstream "${VERSION}")
set(lib /usr/lib/${triplet})
set(same "(= ${VERSION})")
# The first release, whose packages CPack made, and the one that brought the wrapper's later
# version nodes and VLIBCFileGetKeyValues: a program that uses any of these needs it.
set(first 7.0.0)
set(later_nodes 7.2.0)
set(packages libvornssh7 libvornssh-dev libvorncore7 libvorncore-dev libvornsystemd7 libvornsystemd-dev vornsshctl)
# Package, its section and Multi-Arch, what its Depends must name, files it must hold.
set(libvornssh7_fields "Section: libs" "Multi-Arch: same" "Suggests: openssh-server")
set(libvornssh7_depends "libvorncore7 (>= ${later_nodes})" "libvornsystemd7 (>= ${later_nodes})" "libc6" "libstdc++6")
set(libvornssh7_files "${lib}/libvornssh.so.7" "/usr/vorn/etc -> /var/lib/vorn" "/usr/share/doc/libvornssh7/copyright"
  "/usr/share/doc/libvornssh7/changelog.Debian.gz" "/usr/share/doc/libvornssh7/README.Debian")
set(libvornssh-dev_fields "Section: libdevel" "Multi-Arch: same")
set(libvornssh-dev_depends "libvornssh7 ${same}" "libvorncore-dev ${same}" "libvornsystemd-dev ${same}")
set(libvornssh-dev_files "/usr/include/vornssh.h" "${lib}/libvornssh.so" "${lib}/pkgconfig/vornssh.pc"
  "${lib}/cmake/vornssh/vornsshConfig.cmake" "/usr/share/man/man3/libvornssh.3.gz"
  "/usr/share/man/man3/VORNServiceSSHConfSet.3.gz -> libvornssh.3.gz")
set(libvorncore7_fields "Section: libs" "Multi-Arch: same")
set(libvorncore7_depends "libc6")
set(libvorncore7_files "${lib}/libvorncore.so.7" "/usr/lib/tmpfiles.d/libvorncore7.conf")
set(libvorncore-dev_fields "Section: libdevel" "Multi-Arch: same")
set(libvorncore-dev_depends "libvorncore7 ${same}")
set(libvorncore-dev_files "/usr/include/vorncore.h" "${lib}/libvorncore.so" "${lib}/pkgconfig/vorncore.pc"
  "${lib}/cmake/vorncore/vorncoreConfig.cmake" "/usr/share/man/man3/libvorncore.3.gz"
  "/usr/share/man/man3/VLIBCErrGet.3.gz -> libvorncore.3.gz")
set(libvornsystemd7_fields "Section: libs" "Multi-Arch: same")
set(libvornsystemd7_depends "libsystemd0")
set(libvornsystemd7_files "${lib}/libvornsystemd.so.7")
set(libvornsystemd-dev_fields "Section: libdevel" "Multi-Arch: same")
set(libvornsystemd-dev_depends "libvornsystemd7 ${same}")
set(libvornsystemd-dev_files "/usr/include/vornsystemd.h" "${lib}/libvornsystemd.so"
  "${lib}/pkgconfig/vornsystemd.pc" "${lib}/cmake/vornsystemd/vornsystemdConfig.cmake"
  "/usr/share/man/man3/libvornsystemd.3.gz" "/usr/share/man/man3/VORNCSystemdStart.3.gz -> libvornsystemd.3.gz")
set(vornsshctl_fields "Section: admin" "Multi-Arch: foreign" "Suggests: openssh-server")
set(vornsshctl_depends "libvornssh7 (>= ${first})" "libvorncore7 (>= ${later_nodes})"
  "libvornsystemd7 (>= ${later_nodes})")
set(vornsshctl_files "/usr/bin/vornsshctl" "/usr/share/man/man1/vornsshctl.1.gz"
  "/usr/share/bash-completion/completions/vornsshctl" "/usr/share/doc/vornsshctl/README.Debian"
  "/etc/profile.d/vornsshctl-try.sh")

# Fails unless text holds prefix followed by each of the remaining arguments.
function(expect_each text prefix what)
  foreach(wanted IN LISTS ARGN)
    string(FIND "${text}" "${prefix}${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} lack ${wanted}:\n${text}")
    endif()
  endforeach()
endfunction()

set(scratch ${PACKAGE_DIR}/.check)
file(REMOVE_RECURSE ${scratch})
foreach(package IN LISTS packages)
  set(deb ${PACKAGE_DIR}/${package}_${VERSION}_${arch}.deb)
  if(NOT EXISTS ${deb})
    file(GLOB made ${PACKAGE_DIR}/*.deb)
    message(FATAL_ERROR "no package ${deb}; made: ${made}")
  endif()
  run(dpkg-deb -f ${deb})
  set(control "${RUN_OUTPUT}")
  expect_each("${control}" "\n" "${package}'s fields" ${${package}_fields})
  if(control MATCHES "\nRecommends:")
    message(FATAL_ERROR "${package} recommends what apt would install by default:\n${control}")
  endif()
  run(dpkg-deb -f ${deb} Depends)
  expect_each("${RUN_OUTPUT}" "" "${package} Depends" ${${package}_depends})
  run(dpkg-deb -c ${deb})
  set(listing "${RUN_OUTPUT}")
  expect_each("${listing}" " ." "${package} files" ${${package}_files} /usr/share/doc/${package}/copyright)
  # The boot unit where the release's systemd keeps packages' units (Debian 12 /lib, 13 /usr/lib).
  if(package STREQUAL "vornsshctl" AND NOT listing MATCHES " \\./(usr/)?lib/systemd/system/vornsshctl-try-boot\\.service\n")
    message(FATAL_ERROR "vornsshctl lacks its boot unit:\n${listing}")
  endif()
  # Nothing of the tests, benchmarks or demonstration is packaged.
  if(listing MATCHES "fake_sshd|_tests|vornssh_demo|_bench|_replay_")
    message(FATAL_ERROR "${package} holds a build-only program:\n${listing}")
  endif()
  # No run path in any program or library it holds.
  set(tree ${scratch}/${package})
  file(MAKE_DIRECTORY ${tree})
  run(dpkg-deb -x ${deb} ${tree})
  file(GLOB_RECURSE elves ${tree}/usr/bin/* ${tree}/usr/lib/*.so.*)
  foreach(elf IN LISTS elves)
    run(readelf -d ${elf})
    if(RUN_OUTPUT MATCHES "RUNPATH|RPATH")
      message(FATAL_ERROR "${package}: ${elf} carries a run path:\n${RUN_OUTPUT}")
    endif()
  endforeach()
  # A library's shlibs never pins an exact version, and its symbols file names every symbol
  # with a release from the first to this one; the wrapper's later nodes came with 7.2.0 (the
  # partial upgrade of scripts/check-packages.sh holds each line to the 7.0.0 packages).
  if(package MATCHES "^lib(.*)7$")
    set(name ${CMAKE_MATCH_1})
    run(dpkg-deb -e ${deb} ${tree}/DEBIAN)
    file(READ ${tree}/DEBIAN/shlibs shlibs)
    if(NOT shlibs STREQUAL "lib${name} 7 ${package} (>= ${upstream})\n")
      message(FATAL_ERROR "${package} shlibs: ${shlibs}")
    endif()
    file(READ ${tree}/DEBIAN/symbols symbols)
    # The lock folder's tmpfiles.d entries apply at installation too, not only at the next boot.
    if(package STREQUAL "libvorncore7")
      file(READ ${tree}/DEBIAN/postinst postinst)
      if(NOT postinst MATCHES "systemd-tmpfiles [^\n]*--create[^\n]*libvorncore7\\.conf")
        message(FATAL_ERROR "libvorncore7's postinst does not apply its tmpfiles.d entries:\n${postinst}")
      endif()
    endif()
    run(nm -D --defined-only --format=posix ${tree}${lib}/lib${name}.so.7)
    string(REPLACE "@@" "@" defined "${RUN_OUTPUT}")
    string(REGEX MATCHALL "[A-Za-z0-9_]+@[A-Z0-9_.]+" exported "${defined}")
    list(LENGTH exported count)
    if(count EQUAL 0)
      message(FATAL_ERROR "${package}: no versioned symbol in lib${name}.so.7")
    endif()
    foreach(symbol IN LISTS exported)
      string(REPLACE "." "\\." pattern "${symbol}")
      if(NOT symbols MATCHES "\n ${pattern} ([0-9.]+)\n")
        message(FATAL_ERROR "${package}'s symbols file lacks ${symbol}:\n${symbols}")
      endif()
      set(since ${CMAKE_MATCH_1})
      if(since VERSION_LESS first OR since VERSION_GREATER upstream)
        message(FATAL_ERROR "${package}: ${symbol} ${since} is no release from ${first} to ${upstream}")
      endif()
      if(symbol MATCHES "@VORNSYSTEMD_7\\.[0-9]+$" AND since VERSION_LESS later_nodes)
        message(FATAL_ERROR "${package}: ${symbol} came with ${later_nodes}, not ${since}")
      endif()
    endforeach()
  endif()
endforeach()
file(REMOVE_RECURSE ${scratch})
