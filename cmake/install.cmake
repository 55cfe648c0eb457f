# Installs the three libraries, the headers, a CMake package (find_package(vornssh)) and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS vornssh vorncore vornsystemd EXPORT vornsshTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vornssh.h platform/vorncore/include/vorncore.h
  platform/vornsystemd/include/vornsystemd.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VORNSSH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornssh)
install(EXPORT vornsshTargets NAMESPACE vornssh:: DESTINATION ${VORNSSH_CMAKE_DIR})
configure_package_config_file(cmake/vornsshConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfig.cmake INSTALL_DESTINATION ${VORNSSH_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornsshConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vornsshConfigVersion.cmake DESTINATION ${VORNSSH_CMAKE_DIR})

# Relative to the file itself, so that an install under any --prefix finds its own libraries.
file(RELATIVE_PATH VORNSSH_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/vornssh.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vornssh.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornssh.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
