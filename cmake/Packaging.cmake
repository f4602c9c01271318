# Installed data files (desktop entry, icons, man page, systemd units) and the
# Debian package that CPack makes of an install:
#   cpack --config <build>/CPackConfig.cmake -B <output dir>
# scripts/package.sh does the whole build-and-package run.

include(GNUInstallDirs)

set(PUMP_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(PUMP_PACKAGE_SUMMARY "MQTT water pump simulator")

if(UNIX AND NOT APPLE)
  # Desktop menus find the program by the desktop entry's file name and its
  # Icon= name in the hicolor theme, so all three share the program's name.
  install(FILES ${PUMP_PACKAGING_DIR}/pump-simulator.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PUMP_PACKAGING_DIR}/icons/pump-simulator.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # 48x48 is the size every hicolor-following desktop falls back to; 256x256
  # keeps large launchers sharp where SVG loading is missing.
  foreach(size 48 256)
    install(FILES ${PUMP_PACKAGING_DIR}/icons/pump-simulator-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME pump-simulator.png)
  endforeach()

  # Units are shipped but not enabled: each instance needs its settings first.
  # Their ExecStart names /usr/bin/pump-simulator, where the package puts it.
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/pump-simulator@.service
                ${PROJECT_SOURCE_DIR}/deploy/systemd/pump-fleet@.service
          DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/fleet.env
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # The licence, where Debian keeps a package's: the copyright file names
  # GPL-3.0-or-later and points at the text in common-licenses.
  install(FILES ${PUMP_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The guides, and the example files that --help and the guides name, in
  # the source tree's layout (README.md beside docs/), so that the links
  # between them hold and --help can name docs/scenario.yaml where it is.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          FILES_MATCHING PATTERN "*.md" PATTERN "*.yaml" PATTERN "*.png")

  # The man page is the program's own --help, so it cannot drift from it.
  # help2man runs the freshly built program, which is why a cross build
  # skips it.
  find_program(PUMP_HELP2MAN help2man)
  find_program(PUMP_GZIP gzip)
  if(CMAKE_CROSSCOMPILING)
    message(STATUS "Cross build: no man page for pump-simulator")
  elseif(NOT PUMP_HELP2MAN OR NOT PUMP_GZIP)
    message(STATUS "help2man or gzip not found: no man page for pump-simulator "
                   "(scripts/install-deps.sh installs them)")
  else()
    set(man_page ${CMAKE_CURRENT_BINARY_DIR}/packaging/pump-simulator.1)
    # --help names the per-user settings file under $HOME; a home of "~"
    # keeps the builder's own path out of the page. No display is needed,
    # but an offscreen platform guards against one being looked for.
    add_custom_command(
      OUTPUT ${man_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
      COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME HOME=~ QT_QPA_PLATFORM=offscreen
              PUMP_SIMULATOR_PROGRAM=$<TARGET_FILE:pump-simulator>
              ${PUMP_HELP2MAN} --no-info --section=1
                --name=${PUMP_PACKAGE_SUMMARY}
                --output=${man_page}
                ${PUMP_PACKAGING_DIR}/help-for-man.sh
      COMMAND ${PUMP_GZIP} -9 -n -f ${man_page}
      DEPENDS pump-simulator ${PUMP_PACKAGING_DIR}/help-for-man.sh
      COMMENT "Writing the pump-simulator man page from its --help"
      VERBATIM)
    add_custom_target(pump-simulator-man ALL DEPENDS ${man_page}.gz)
    install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_PACKAGE_NAME pump-simulator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pump-simulator developers")
set(CPACK_PACKAGE_CONTACT "pump-simulator developers <pump-simulator@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PUMP_PACKAGE_SUMMARY}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip carries the licence's whole text beside the program.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_PACKAGE_NAME pump-simulator)
# <name>_<version>_<arch>.deb, as Debian's tools name packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries (Qt 6, libmosquitto, ...) are read off the binary by
# dpkg-shlibdeps, so a new library needs no edit here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs a Qt platform plugin and a font with Chinese glyphs;
# headless and fleet runs need neither, hence recommends, not depends.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
# Kept to lines of under 80 columns, as Debian's tools show them.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Plays a networked water pump in front of an MQTT broker, so that a back\n"
    "end that supervises pumps can be exercised without hardware. It connects\n"
    "with MQTT 3.1, shows the on/off commands on pump/control/<device id> and\n"
    "publishes a simulated status record on pump/status/<device id> at every\n"
    "report interval. It runs as a desktop window, headless for servers,\n"
    "containers and CI, or as a fleet of thousands of pumps in one process,\n"
    "sharded across processes and machines.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
