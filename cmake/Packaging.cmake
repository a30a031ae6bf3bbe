# The files that make Parlix a Debian package beside the programs (icon, AppStream metainfo,
# manual pages, the headless host's systemd unit and its settings file), and CPack's settings:
#   cmake -S . -B B -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr && cmake --build B
#   cd B && cpack -G DEB        (scripts/package does this and checks the result)
if(NOT TARGET parlix-cli)
  message(STATUS "packaging: skipped, parlix-cli is not built")
  return()
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})

# The package's maintainer, for its control file and changelog (.invalid: no real mailbox yet).
set(PARLIX_PACKAGE_CONTACT "The Parlix developers <parlix@parlix.invalid>" CACHE STRING
    "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${PARLIX_PACKAGE_CONTACT}")
# The date of this version, for the changelog and the metainfo's release entry.
set(PARLIX_RELEASE_DATE "2026-12-22")
set(PARLIX_RELEASE_DATE_RFC2822 "Tue, 22 Dec 2026 12:00:00 +0000")

# Manual pages: one text of the session service's settings, shared by the three pages.
file(READ ${_pkg}/man/environment.man PARLIX_MAN_ENVIRONMENT)
string(STRIP "${PARLIX_MAN_ENVIRONMENT}" PARLIX_MAN_ENVIRONMENT)
set(_man_pages parlix-cli)
if(TARGET parlix-host AND TARGET parlix-client)
  list(APPEND _man_pages parlix-host parlix-client)
endif()
set(_compressed)
foreach(page IN LISTS _man_pages)
  configure_file(${_pkg}/man/${page}.1.in ${_out}/${page}.1 @ONLY)
  list(APPEND _compressed ${_out}/${page}.1)
endforeach()
configure_file(${_pkg}/changelog ${_out}/changelog @ONLY)
list(APPEND _compressed ${_out}/changelog)

# Debian wants manual pages and changelogs compressed, without a time stamp (-n) so that a
# rebuild gives the same bytes.
set(_gz_files)
foreach(file IN LISTS _compressed)
  add_custom_command(OUTPUT ${file}.gz
    COMMAND gzip -9 -n -c ${file} > ${file}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND _gz_files ${file}.gz)
endforeach()
add_custom_target(parlix_packaging_files ALL DEPENDS ${_gz_files})

foreach(page IN LISTS _man_pages)
  install(FILES ${_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${_out}/changelog.gz ${_pkg}/copyright ${PROJECT_SOURCE_DIR}/docs/cli.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The headless host as a system service, and its settings (a conffile, every line commented).
configure_file(${_pkg}/parlix-host-headless.service ${_out}/parlix-host-headless.service @ONLY)
install(FILES ${_out}/parlix-host-headless.service DESTINATION lib/systemd/system)
install(FILES ${_pkg}/parlix.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME parlix)
file(WRITE ${_out}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/parlix\n")

# The desktop programs' icon and metainfo.
if(TARGET parlix-host AND TARGET parlix-client)
  install(FILES ${_pkg}/parlix.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  find_program(PARLIX_RSVG_CONVERT rsvg-convert)
  if(PARLIX_RSVG_CONVERT)
    set(_pngs)
    foreach(size 48 64 128 256)
      set(png ${_out}/icons/${size}/parlix.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/icons/${size}
        COMMAND ${PARLIX_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${_pkg}/parlix.svg
        DEPENDS ${_pkg}/parlix.svg VERBATIM)
      list(APPEND _pngs ${png})
      install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(parlix_icons ALL DEPENDS ${_pngs})
  else()
    message(STATUS "packaging: rsvg-convert not found, only the SVG icon is installed")
  endif()
  configure_file(${_pkg}/io.github.parlix.metainfo.xml ${_out}/io.github.parlix.metainfo.xml @ONLY)
  install(FILES ${_out}/io.github.parlix.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_PACKAGE_NAME parlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text chat for a local network or the Internet")
set(CPACK_PACKAGE_DESCRIPTION "\
Parlix is a small text chat. parlix-host opens a chat session with a root
channel and administers its channels; parlix-client finds that session on
this machine, on the local network (IPv4 and IPv6) or on a named host on the
Internet, and joins it. Both are Qt 6 desktop programs.
.
parlix-cli takes part in a session without a window, for scripts and bots;
the package also ships parlix-host-headless.service, which runs it as a
session host under systemd (not enabled on installation).")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its windowing plugin (xcb) at run time, which dpkg-shlibdeps cannot see; libqt6gui6
# only recommends it. The windows are laid out, and their rows' marks measured, with DejaVu Sans.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
