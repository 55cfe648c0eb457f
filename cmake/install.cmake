# Installs the three libraries, the headers, a CMake package (find_package(vornssh)) and a
# pkg-config file, each into the component of the Debian package that ships it (see
# packaging.cmake): the runtime libraries, their development files, and the command line.
include(CMakePackageConfigHelpers)

foreach(library vornssh vorncore vornsystemd)
  install(TARGETS ${library} EXPORT vornsshTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${library}7 NAMELINK_COMPONENT lib${library}-dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(FILES include/vornssh.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libvornssh-dev)
install(FILES platform/vorncore/include/vorncore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libvorncore-dev)
install(FILES platform/vornsystemd/include/vornsystemd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT libvornsystemd-dev)

set(VORNSSH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornssh)
install(EXPORT vornsshTargets NAMESPACE vornssh:: DESTINATION ${VORNSSH_CMAKE_DIR} COMPONENT libvornssh-dev)
configure_package_config_file(cmake/vornsshConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfig.cmake INSTALL_DESTINATION ${VORNSSH_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornsshConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfigVersion.cmake DESTINATION ${VORNSSH_CMAKE_DIR} COMPONENT libvornssh-dev)

# Relative to the file itself, so that an install under any --prefix finds its own libraries.
file(RELATIVE_PATH VORNSSH_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/vornssh.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vornssh.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornssh.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libvornssh-dev)

# Manual pages: the command line's in section 1, the library's in section 3, where each
# function's name leads to the library's page.
install(FILES man/vornsshctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vornsshctl)
install(FILES man/libvornssh.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT libvornssh-dev)
foreach(function IsRegister KillByKey ReloadByKey Register UnRegister PortGet PortSet SSHDStart SSHDStop
    SSHDRestart ConfGet ConfSet)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man3/VORNServiceSSH${function}.3)
  file(WRITE ${page} ".so man3/libvornssh.3\n")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT libvornssh-dev)
endforeach()

include(cmake/packaging.cmake)
