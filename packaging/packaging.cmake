# Installation and the Debian package of the service: the binary, its systemd unit and settings
# file, the man page, the schema and an example schedule, the copyright and the changelog.
#   cmake --build build && (cd build && cpack)      builds build/stage-wall_<version>_<arch>.deb
# Included by the top-level CMakeLists.txt after the executables exist. Every installed file and
# folder gets its permissions here, whatever the umask of the checkout or of the build.
if(NOT TARGET stage_wall)
  return()
endif()

set(STAGE_WALL_MAINTAINER "stage_wall maintainers <stage-wall@example.org>"
    CACHE STRING "Maintainer of the Debian package: a name and a mail address")

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(stage_wall_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS stage_wall RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)
# The linker keeps every object's compiler version string in .comment, which strip leaves; the
# installed binary does without it (after strip, when cpack strips).
install(CODE "
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stage_wall\"
                  COMMAND_ERROR_IS_FATAL ANY)
")
# The unit names the binary by its installed path, so it is written at install time, when the
# prefix is known (/usr for the package), and installed like any other file.
install(CODE "
  set(STAGE_WALL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/stage_wall\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/stage_wall.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/unit/stage_wall.service\" @ONLY)
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/unit/stage_wall.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       FILE_PERMISSIONS ${stage_wall_file_permissions})
")

# Compressed the way Debian wants them: gzip -9, no name or time stamp inside.
set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${pkg_dir}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${pkg_dir}/copyright @ONLY)
set(VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/stage_wall.8 ${pkg_dir}/stage_wall.8 @ONLY)
foreach(doc changelog stage_wall.8)
  add_custom_command(OUTPUT ${pkg_dir}/${doc}.gz
                     COMMAND gzip -9 -n -c ${pkg_dir}/${doc} > ${pkg_dir}/${doc}.gz
                     DEPENDS ${pkg_dir}/${doc}
                     VERBATIM)
endforeach()
add_custom_target(stage_wall_package_docs ALL
                  DEPENDS ${pkg_dir}/changelog.gz ${pkg_dir}/stage_wall.8.gz)

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/stage-wall)
install(FILES ${pkg_dir}/copyright ${pkg_dir}/changelog.gz DESTINATION ${doc_dir}
        PERMISSIONS ${stage_wall_file_permissions})
install(FILES ${pkg_dir}/stage_wall.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS ${stage_wall_file_permissions})
install(FILES ${PROJECT_SOURCE_DIR}/proto/main.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/stage_wall
        PERMISSIONS ${stage_wall_file_permissions})
install(FILES ${PROJECT_SOURCE_DIR}/examples/schedule.json DESTINATION ${CMAKE_INSTALL_DATADIR}/stage_wall
        RENAME example-schedule.json PERMISSIONS ${stage_wall_file_permissions})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/default DESTINATION /etc/default RENAME stage_wall
        PERMISSIONS ${stage_wall_file_permissions})

set(CPACK_GENERATOR DEB)
# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME stage-wall)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Performance schedule mirrored from a spreadsheet, served over gRPC and HTTP/JSON")
set(CPACK_PACKAGE_DESCRIPTION
    "stage_wall downloads a dance ensemble's schedule sheet every 15 seconds,
stores it as a JSON file and serves it over gRPC (port 8080, with the
standard health and reflection services) and an HTTP/JSON gateway (port 8090).
An optional people's listener shows the schedule as a page, JSON, iCalendar
and an event stream; an optional operator's listener the import status, health
and metrics.")
set(CPACK_PACKAGE_CONTACT "${STAGE_WALL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Local dates need the zone database; the HTTPS download needs the CA certificates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
