# Debian packages through CPack (`cpack -G DEB` in the build folder). Our two platform libraries
# come in packages of their own, so that a platform that ships its own can leave them out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornssh)
set(CPACK_PACKAGE_VENDOR "Vorn")
set(CPACK_PACKAGE_CONTACT "Vorn platform team <platform@vorn.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's own default, so that each package's first description line is its own summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies on the system's libraries come from dpkg-shlibdeps; on our own, from the lines
# below (dpkg-shlibdeps finds ours in the build, which no package provides yet).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/platform/vorncore ${PROJECT_BINARY_DIR}/platform/vornsystemd)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(same "(= ${PROJECT_VERSION})")
set(CPACK_COMPONENTS_ALL libvornssh7 libvornssh-dev libvorncore7 libvorncore-dev libvornsystemd7
  libvornsystemd-dev vornsshctl)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${component})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
endforeach()

set(CPACK_COMPONENT_LIBVORNCORE7_DESCRIPTION
  "Vorn core platform library\n Key=value files, a system-wide lock, a per-thread error state, string maps and lists.")
set(CPACK_COMPONENT_LIBVORNCORE-DEV_DESCRIPTION "Vorn core platform library: development files")
set(CPACK_DEBIAN_LIBVORNCORE-DEV_PACKAGE_DEPENDS "libvorncore7 ${same}")
set(CPACK_DEBIAN_LIBVORNCORE-DEV_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_LIBVORNSYSTEMD7_DESCRIPTION
  "Vorn service-manager wrapper\n Start, stop, restart, enable, disable and state of systemd units over sd-bus.")
set(CPACK_COMPONENT_LIBVORNSYSTEMD-DEV_DESCRIPTION "Vorn service-manager wrapper: development files")
set(CPACK_DEBIAN_LIBVORNSYSTEMD-DEV_PACKAGE_DEPENDS "libvornsystemd7 ${same}")
set(CPACK_DEBIAN_LIBVORNSYSTEMD-DEV_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_LIBVORNSSH7_DESCRIPTION
  "Management of the system's SSH daemon\n Client registry, listening port, the sshd.service unit and the daemon's\n cipher, key-exchange and MAC settings.")
set(CPACK_DEBIAN_LIBVORNSSH7_PACKAGE_DEPENDS "libvorncore7 ${same}, libvornsystemd7 ${same}")
set(CPACK_DEBIAN_LIBVORNSSH7_PACKAGE_SUGGESTS "openssh-server")

set(CPACK_COMPONENT_LIBVORNSSH-DEV_DESCRIPTION "Management of the system's SSH daemon: development files")
# The CMake package names all three libraries; vornssh.h callers read errors through vorncore.h.
set(CPACK_DEBIAN_LIBVORNSSH-DEV_PACKAGE_DEPENDS "libvornssh7 ${same}, libvorncore-dev ${same}, libvornsystemd7 ${same}")
set(CPACK_DEBIAN_LIBVORNSSH-DEV_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_VORNSSHCTL_DESCRIPTION
  "Command line for libvornssh\n vornsshctl shows and changes what libvornssh manages: clients, sessions,\n port, daemon unit and settings, with changes tried before they stay.")
set(CPACK_DEBIAN_VORNSSHCTL_PACKAGE_DEPENDS "libvornssh7 ${same}, libvorncore7 ${same}, libvornsystemd7 ${same}")
set(CPACK_DEBIAN_VORNSSHCTL_PACKAGE_RECOMMENDS "openssh-server")
set(CPACK_DEBIAN_VORNSSHCTL_PACKAGE_SECTION admin)

include(CPack)
