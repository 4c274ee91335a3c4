# The Debian package (`make package`): what `cmake --install` puts under /usr,
# with the libraries the program links found by dpkg-shlibdeps and the ones it
# loads at run time named here.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/kelmor-desktop)
set(package_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/desktop/packaging/changelog
  OUTPUT_FILE ${package_changelog}
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/desktop/packaging/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/packaging/copyright ${package_changelog} DESTINATION ${package_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelmor-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation, read-aloud and AI actions with your own keys")
set(CPACK_PACKAGE_DESCRIPTION
  "Kelmor Desktop turns speech into text and text into speech through the cloud\n\
services the user holds API keys for, and runs AI actions on texts. It shows\n\
one window and a tray icon, and keeps the keys in the desktop's keyring.")
set(CPACK_PACKAGE_CONTACT "Kelmor developers <packages@kelmor.app>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FFmpeg's libraries are opened at run time, so no link names them; Debian
# names their packages after their sonames' major versions.
pkg_check_modules(PACKAGE_AV REQUIRED libavformat libavcodec libavutil)
set(package_av)
foreach(lib libavformat libavcodec libavutil)
  string(REGEX MATCH "^[0-9]+" major "${PACKAGE_AV_${lib}_VERSION}")
  list(APPEND package_av "${lib}${major}")
endforeach()
list(JOIN package_av ", " package_av)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${package_av}")
# Keys live in a Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
