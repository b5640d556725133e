# Manual pages, the Debian documentation files and the Debian package (cpack -G DEB).
set(VRX_PACKAGE vrxbeidou)
set(VRX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VRX_PACKAGE})

# Compressed as Debian wants them, with no time stamp so that builds repeat.
set(gzipped)
foreach(page beidou-host beidou-data beidou-sim)
  set(out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/dist/man/${page}.1 > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/dist/man/${page}.1 VERBATIM)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND gzipped ${out})
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/dist/debian/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/dist/debian/changelog VERBATIM)
add_custom_target(vrx_docs ALL DEPENDS ${gzipped} ${changelog})
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright ${changelog} DESTINATION ${VRX_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VRX_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telemetry centre for hydrological stations reporting over BeiDou")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "beidou-host runs the BEIDOU channel module for every BeiDou user
terminal of a centre: station messages are decoded (SL651, DEMO, RAW),
recorded in SQLite or PostgreSQL, served by a control API and a web page,
and watched by silent-station and value alarms. beidou-data reads the
record; beidou-sim simulates a terminal with its stations.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VRXBeiDou maintainers <maintainers@vrxbeidou.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies from the binaries themselves; the host library is the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/dist/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/dist/debian/postrm
                                       ${PROJECT_SOURCE_DIR}/dist/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
