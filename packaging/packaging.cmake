# Installation and the Debian package of the service: the binary under bin/ and its systemd unit.
#   cmake --build build && (cd build && cpack)      builds build/stage-wall_<version>_<arch>.deb
# Included by the top-level CMakeLists.txt after the executables exist.
if(NOT TARGET stage_wall)
  return()
endif()

include(GNUInstallDirs)
install(TARGETS stage_wall RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit names the binary by its installed path, so it is written at install time, when the
# prefix is known (/usr for the package).
install(CODE "
  set(STAGE_WALL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stage_wall\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/stage_wall.service.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/stage_wall.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/stage_wall.service\")
")

set(CPACK_GENERATOR DEB)
# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME stage-wall)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Performance schedule mirrored from a spreadsheet, served over gRPC and HTTP/JSON")
set(CPACK_PACKAGE_DESCRIPTION
    "stage_wall downloads a dance ensemble's schedule sheet every 15 seconds, stores it as a JSON file and serves it over gRPC (port 8080) and an HTTP/JSON gateway (port 8090).")
set(CPACK_PACKAGE_CONTACT "stage_wall developers <stage-wall@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Local dates need the zone database; the HTTPS download needs the CA certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
