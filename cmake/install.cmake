# SPDX-License-Identifier: MIT
# Installs the three libraries, their headers, and for each a CMake package
# (find_package(vornssh), find_package(vorncore), find_package(vornsystemd)) and a pkg-config
# file of its own, so that each development package stands alone; the command line and the
# manual pages. The Debian packages (debian/) split these files by the lists in debian/*.install.
include(CMakePackageConfigHelpers)

# The pkg-config files name the prefix the tree is installed to (`cmake --install --prefix`
# included), so they are written at install time.
function(vornssh_install_pc name)
  set(template ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc.in)
  set(made ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VORNSSH_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(VORNSSH_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(VORNSSH_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(VORNSSH_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(VORNSSH_PC_PREFIX @VORNSSH_PC_PREFIX@)  # kept for the install step
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in ${template} @ONLY)
  install(CODE "
    file(READ \"${template}\" text)
    # A prefix such as /usr/ or /usr/./ gives the same paths as /usr.
    file(TO_CMAKE_PATH \"\${CMAKE_INSTALL_PREFIX}\" prefix)
    cmake_path(NORMAL_PATH prefix)
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" prefix \"\${prefix}\")
    string(REPLACE \"@VORNSSH_PC_PREFIX@\" \"\${prefix}\" text \"\${text}\")
    file(WRITE \"${made}\" \"\${text}\")"
    COMPONENT lib${name}-dev)
  install(FILES ${made} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT lib${name}-dev)
endfunction()

# Each library with its header, its exported targets (all under the namespace vornssh::, as
# consumers have always named them) and its package files.
foreach(library vornssh vorncore vornsystemd)
  install(TARGETS ${library} EXPORT ${library}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib${library}7 NAMELINK_COMPONENT lib${library}-dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${library})
  install(EXPORT ${library}Targets NAMESPACE vornssh:: DESTINATION ${cmake_dir} COMPONENT lib${library}-dev)
  configure_package_config_file(cmake/${library}Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${library}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${library}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${library}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${library}ConfigVersion.cmake DESTINATION ${cmake_dir} COMPONENT lib${library}-dev)
  vornssh_install_pc(${library})
endforeach()
install(FILES include/vornssh.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libvornssh-dev)
install(FILES platform/vorncore/include/vorncore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libvorncore-dev)
install(FILES platform/vornsystemd/include/vornsystemd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT libvornsystemd-dev)

# Manual pages: the command line's in section 1, each library's in section 3, where each
# function's name leads to its library's page.
install(FILES man/vornsshctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vornsshctl)
# The functions are those that each library's version script exports, each named there.
set(VORNSSH_VERSION_SCRIPT_vornssh src/libvornssh.map)
set(VORNSSH_VERSION_SCRIPT_vorncore platform/vorncore/libvorncore.map)
set(VORNSSH_VERSION_SCRIPT_vornsystemd platform/vornsystemd/libvornsystemd.map)
foreach(library vornssh vorncore vornsystemd)
  set(script ${PROJECT_SOURCE_DIR}/${VORNSSH_VERSION_SCRIPT_${library}})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(READ ${script} text)
  string(REGEX REPLACE "/\\*[^*]*\\*/" "" text "${text}")  # its licence line
  string(REPLACE ";" " " text "${text}")
  # Each node's global list: from "global:" to its "local:" or its end.
  string(REGEX MATCHALL "global:[^}]*" lists "${text}")
  set(names "")
  foreach(list IN LISTS lists)
    string(REGEX REPLACE "^global:|local:.*$" "" list "${list}")
    string(REGEX MATCHALL "[^ \t\r\n]+" words "${list}")
    list(APPEND names ${words})
  endforeach()
  # A pattern would export functions that no link names.
  set(patterns ${names})
  list(FILTER patterns INCLUDE REGEX "[*?]")
  if(patterns OR NOT names)
    message(FATAL_ERROR "${script}: each exported function is named for its man link (not ${patterns})")
  endif()
  install(FILES man/lib${library}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT lib${library}-dev)
  foreach(function IN LISTS names)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man3/${function}.3)
    file(WRITE ${page} ".so man3/lib${library}.3\n")
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT lib${library}-dev)
  endforeach()
endforeach()
