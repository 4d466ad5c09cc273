# The Debian package: the programs and the monitor's files in /usr/lib/zebsim (the monitor
# looks next to its real executable), links to the programs in /usr/bin, the service units,
# and the demo plant as the service's structure document in /etc/zebsim.

set(ZEB_PROGRAMS simulator plant-test plant-record derive-structure iolink demo-controller)
install(TARGETS ${ZEB_PROGRAMS} RUNTIME DESTINATION lib/zebsim)
install(DIRECTORY src/zebsimulator/monitor/templates src/zebsimulator/monitor/static DESTINATION lib/zebsim)
install(FILES ${DYGRAPHS_FILES} DESTINATION lib/zebsim/static/dygraphs)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin-links)
foreach(program ${ZEB_PROGRAMS})
  file(CREATE_LINK ../lib/zebsim/${program} ${CMAKE_BINARY_DIR}/bin-links/${program} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/bin-links/${program} DESTINATION bin)
endforeach()
install(FILES packaging/zebsim.service packaging/zebsim@.service
        DESTINATION /lib/systemd/system)
# The demo plant with its recipe beside it: `cd /etc/zebsim && demo-controller` runs batches.
install(FILES examples/demo/structure.hjson examples/demo/recipe.hjson DESTINATION /etc/zebsim)
# Every page of docs/ beside the README (they link each other by name), with their images.
file(GLOB ZEB_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${ZEB_DOC_PAGES} packaging/copyright DESTINATION share/doc/zebsim)
install(DIRECTORY docs/images DESTINATION share/doc/zebsim)
# The changelog, compressed as Debian keeps it (made again when the file changes).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION share/doc/zebsim)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zebsim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zebsim maintainers <zebsim@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Concrete batching plant simulator for developing and testing plant controllers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The service's structure document is the administrator's: an upgrade keeps their edits.
# The maintainer scripts reload systemd and stop the running simulators on remove and upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
