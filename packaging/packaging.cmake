# The icon drawn in packaging/velorin.svg, the installed layout, and the Debian package.
#
# The build renders the icon into <build>/icons: velorin-<size>.png for each size, velorin.png
# (the window icon on Linux) and Velorin.ico (the Windows icon file, the same PNG images in
# one container). A run from the build folder takes its window icon from there.
#
# Installed layout (under /usr in the package): bin/velorin and bin/velorin-window side by
# side (the first hands the window over to the second), and the resource folder
# share/velorin beside bin, which the program finds from its own place (paths::find_resources).
# `cpack` in the build folder writes velorin_<version>_<arch>.deb.

set(VELORIN_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/velorin.svg)
set(VELORIN_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(VELORIN_ICON_SIZES 16 32 48 64 128 256)

add_executable(velorin-make-ico ${CMAKE_SOURCE_DIR}/packaging/make_ico.cpp)
target_compile_options(velorin-make-ico PRIVATE ${VELORIN_WARNINGS})

find_program(VELORIN_RSVG_CONVERT rsvg-convert)
if(VELORIN_RSVG_CONVERT)
  set(VELORIN_ICON_PNGS)
  foreach(size ${VELORIN_ICON_SIZES})
    set(png ${VELORIN_ICON_DIR}/velorin-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELORIN_ICON_DIR}
      COMMAND ${VELORIN_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${VELORIN_ICON_SVG}
      DEPENDS ${VELORIN_ICON_SVG}
      COMMENT "Rendering the icon at ${size} pixels"
      VERBATIM)
    list(APPEND VELORIN_ICON_PNGS ${png})
  endforeach()
  add_custom_command(OUTPUT ${VELORIN_ICON_DIR}/Velorin.ico ${VELORIN_ICON_DIR}/velorin.png
    COMMAND velorin-make-ico ${VELORIN_ICON_DIR}/Velorin.ico ${VELORIN_ICON_PNGS}
    COMMAND ${CMAKE_COMMAND} -E copy ${VELORIN_ICON_DIR}/velorin-256.png ${VELORIN_ICON_DIR}/velorin.png
    DEPENDS velorin-make-ico ${VELORIN_ICON_PNGS}
    COMMENT "Writing Velorin.ico"
    VERBATIM)
  add_custom_target(velorin_icons ALL DEPENDS ${VELORIN_ICON_DIR}/Velorin.ico ${VELORIN_ICON_DIR}/velorin.png)
  # A start from the build folder shows this icon: whatever links the app layer has it.
  add_dependencies(velorin_app velorin_icons)
else()
  message(WARNING "rsvg-convert is missing (Debian package librsvg2-bin): the window keeps the default icon "
    "and the package cannot be made")
endif()

# The installed files. The places are fixed: the program looks for bin/../share/velorin.
install(TARGETS velorin RUNTIME DESTINATION bin)
if(TARGET velorin-window)
  install(TARGETS velorin-window RUNTIME DESTINATION bin)
endif()
# The page as it runs: Leaflet's source maps and the builds the page does not load stay out.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/static DESTINATION share/velorin
  PATTERN "*.map" EXCLUDE PATTERN "leaflet.js" EXCLUDE PATTERN "leaflet-src.js" EXCLUDE)
if(VELORIN_RSVG_CONVERT)
  install(FILES ${VELORIN_ICON_DIR}/Velorin.ico ${VELORIN_ICON_DIR}/velorin.png DESTINATION share/velorin)
  foreach(size ${VELORIN_ICON_SIZES})
    install(FILES ${VELORIN_ICON_DIR}/velorin-${size}.png
      DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${VELORIN_APPLICATION_ID}.png)
  endforeach()
endif()
install(FILES ${VELORIN_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELORIN_APPLICATION_ID}.svg)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${VELORIN_APPLICATION_ID}.desktop DESTINATION share/applications)

# The copyright of what the package ships: ours, and Leaflet's with its licence text as
# Debian's machine-readable format writes it (each line indented, blank lines as " .").
set(VELORIN_COPYRIGHT_FILE ${CMAKE_BINARY_DIR}/packaging/copyright)
file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright.in velorin_copyright)
set(leaflet_license ${CMAKE_SOURCE_DIR}/node_modules/leaflet/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/copyright.in)
if(EXISTS ${leaflet_license})
  file(READ ${leaflet_license} license_text)
  string(STRIP "${license_text}" license_text)
  string(REPLACE "\n" "\n " license_text " ${license_text}")
  string(REGEX REPLACE "\n [ ]*\n" "\n .\n" license_text "${license_text}")
  string(REGEX REPLACE "\n [ ]*\n" "\n .\n" license_text "${license_text}")
  string(APPEND velorin_copyright "${license_text}\n")
endif()
file(WRITE ${VELORIN_COPYRIGHT_FILE} "${velorin_copyright}")
install(FILES ${VELORIN_COPYRIGHT_FILE} DESTINATION share/doc/velorin)

# The changelog Debian's policy asks of a package of this kind, dated when the build was
# configured (or at SOURCE_DATE_EPOCH) and compressed as the policy has it (gzip -9n).
string(TIMESTAMP VELORIN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/velorin)

# The manual pages, compressed likewise; velorin-window's names velorin's.
foreach(page velorin velorin-window)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1 ${CMAKE_BINARY_DIR}/packaging/${page}.1 @ONLY)
  execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/${page}.1
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.1.gz DESTINATION share/man/man1)
endforeach()

# lintian (tests/package/lintian_test.sh) finds no error or warning in the package. Its notes:
# hardening-no-fortify-functions and hardening-no-bindnow (the build takes the compiler's own
# defaults, not Debian's packaging flags), binary-has-unneeded-section (.comment, which strip
# keeps), package-contains-documentation-outside-usr-share-doc (index.html is the page the
# window shows, not a document) and spelling-error-in-binary ("lon" is the page's JSON key,
# "Develope" a part of "DeveloperDiskImage").
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velorin)
set(CPACK_PACKAGE_VENDOR Velorin)
set(CPACK_PACKAGE_CONTACT "Velorin <support@velorin.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simulates the GPS location of a connected iPhone or iPad")
set(CPACK_PACKAGE_DESCRIPTION "Velorin sets the location an iPhone or iPad connected over USB reports:\n\
at once by a teleport, or by moving along the roads, in circles, on a random\n\
walk or under a joystick, from a map in its window. It works with phones on\n\
iOS 17 and later as well as older ones.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velorin.app)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends: the libraries the programs link, found by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The phone's USB service, and xdg-open for the links the page opens in the browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbmuxd, xdg-utils")
include(CPack)
