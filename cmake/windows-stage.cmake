# The Windows build: velorin.exe and the unit tests that need no window, run under Wine
# through the toolchain's emulator.

# velorin.exe, the console program (the command line), and velorin-window.exe, the window
# on WebView2 (velorin/platform/windows), which velorin.exe starts for the window mode.
add_executable(velorin ${CMAKE_SOURCE_DIR}/velorin/app/main.cpp)
target_compile_options(velorin PRIVATE ${VELORIN_WARNINGS})
target_link_libraries(velorin PRIVATE velorin_app)
velorin_add_windows_window_program(velorin_app)
add_dependencies(velorin velorin-window)

# The icon, drawn in packaging/velorin.svg: rendered as on Linux, and put in Velorin.ico by
# the packaging tool built for this machine (a run from the build folder takes it from
# icons/, and the Windows zip ships it).
find_program(VELORIN_RSVG_CONVERT rsvg-convert)
find_program(VELORIN_HOST_CXX NAMES c++ g++)
if(VELORIN_RSVG_CONVERT AND VELORIN_HOST_CXX)
  set(VELORIN_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
  set(VELORIN_ICON_PNGS)
  foreach(size 16 32 48 64 128 256)
    set(png ${VELORIN_ICON_DIR}/velorin-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELORIN_ICON_DIR}
      COMMAND ${VELORIN_RSVG_CONVERT} --width=${size} --height=${size} --output=${png}
        ${CMAKE_SOURCE_DIR}/packaging/velorin.svg
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/velorin.svg
      VERBATIM)
    list(APPEND VELORIN_ICON_PNGS ${png})
  endforeach()
  set(make_ico ${CMAKE_BINARY_DIR}/host/velorin-make-ico)
  add_custom_command(OUTPUT ${make_ico}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${VELORIN_HOST_CXX} -std=c++20 -O1 -o ${make_ico} ${CMAKE_SOURCE_DIR}/packaging/make_ico.cpp
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/make_ico.cpp
    VERBATIM)
  add_custom_command(OUTPUT ${VELORIN_ICON_DIR}/Velorin.ico
    COMMAND ${make_ico} ${VELORIN_ICON_DIR}/Velorin.ico ${VELORIN_ICON_PNGS}
    DEPENDS ${make_ico} ${VELORIN_ICON_PNGS}
    COMMENT "Writing Velorin.ico"
    VERBATIM)
  add_custom_target(velorin_icons ALL DEPENDS ${VELORIN_ICON_DIR}/Velorin.ico)
  add_dependencies(velorin_app velorin_icons)
else()
  message(WARNING "rsvg-convert or a compiler for this machine is missing: no Velorin.ico")
endif()

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# The test helpers that need neither the fake peers (their HTTP and usbmuxd servers stay on
# Linux) nor POSIX processes and devices.
set(windows_test_support temp_dir eventually byte_pipe faulty_wire mock_devices test_backend test_window)
set(windows_test_support_sources)
foreach(name ${windows_test_support})
  list(APPEND windows_test_support_sources ${CMAKE_SOURCE_DIR}/tests/support/${name}.cpp)
endforeach()
add_library(velorin_windows_test_support STATIC ${windows_test_support_sources})
target_include_directories(velorin_windows_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(velorin_windows_test_support PRIVATE ${VELORIN_WARNINGS})
target_link_libraries(velorin_windows_test_support PUBLIC velorin_lib GTest::gtest GTest::gmock)
# The test programs' precompiled header: the library's, with GoogleTest and GoogleMock.
target_precompile_headers(velorin_windows_test_support PRIVATE ${VELORIN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Every unit test joins but those that include a fake peer (the fakes, or an HTTP server of
# their own) or a Linux-only helper, directly or through a helper header; they are found by
# their includes, so a new test joins by itself.
set(linux_only_support support/web_test_support.h support/child_process.h support/desktop.h
  support/kernel_tun.h support/fake_iphone_fixture.h support/fake_phones.h)
file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
set(windows_unit_tests)
set(linux_only_unit_tests)
foreach(src ${unit_sources})
  # Configure again when a test's includes may have changed.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(STRINGS ${src} includes REGEX "^#include \"")
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} http_peer REGEX "^#include <httplib.h>")
  set(portable TRUE)
  if(http_peer)
    set(portable FALSE)
  endif()
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "^fakes/" OR header MATCHES "/gtk/" OR header IN_LIST linux_only_support)
      set(portable FALSE)
    endif()
  endforeach()
  if(NOT portable)
    list(APPEND linux_only_unit_tests ${name})
    continue()
  endif()
  set(target unit_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(${target} PRIVATE velorin_lib velorin_windows_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM velorin_windows_test_support)
  target_compile_definitions(${target} PRIVATE
    VELORIN_BUILD_DIR="${CMAKE_BINARY_DIR}" VELORIN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
  # Listing the cases starts Wine, which takes a while the first time.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "windows.unit." PROPERTIES TIMEOUT 300)
  list(APPEND windows_unit_tests ${name})
endforeach()
# The fuzz inputs' replay links the fuzz targets' decoders into its test.
include(${CMAKE_SOURCE_DIR}/tests/fuzz/tests.cmake)
message(STATUS "Windows unit tests: ${windows_unit_tests}")
message(STATUS "Unit tests left to Linux (fake peers or Linux-only helpers): ${linux_only_unit_tests}")

# End to end: velorin.exe call under Wine against the Linux build's fake iPhone
# (tests/e2e/windows_call.test.mjs). The Linux build folder is VELORIN_LINUX_BUILD_DIR.
set(VELORIN_LINUX_BUILD_DIR "${CMAKE_SOURCE_DIR}/build" CACHE PATH "The Linux build folder, for the fake iPhone")
find_program(VELORIN_NODE node)
if(VELORIN_NODE)
  string(JOIN "|" wine_run ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME windows.e2e.call COMMAND ${VELORIN_NODE} --test --test-reporter=spec
    ${CMAKE_SOURCE_DIR}/tests/e2e/windows_call.test.mjs)
  set_tests_properties(windows.e2e.call PROPERTIES TIMEOUT 300 RESOURCE_LOCK velorin_wine_data ENVIRONMENT
    "VELORIN_WINDOWS_EXE=$<TARGET_FILE:velorin>;VELORIN_WINE_RUN=${wine_run};VELORIN_FAKE_IPHONE=${VELORIN_LINUX_BUILD_DIR}/velorin-fake-iphone")
else()
  message(STATUS "The Windows end-to-end test is left out: it needs node")
endif()

# The Windows zip (scripts/package-windows.sh): its contents, and the program run from it.
add_test(NAME windows.package.zip
  COMMAND ${CMAKE_SOURCE_DIR}/tests/package/windows_zip_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/wine-prefix)
# Both write the Wine prefix's %LOCALAPPDATA%\Velorin: one at a time.
set_tests_properties(windows.package.zip PROPERTIES TIMEOUT 600 RESOURCE_LOCK velorin_wine_data)

# The Windows installer (packaging/windows/installer.nsi): installed, upgraded and removed in a
# Wine prefix of its own, the installed program against the fake iPhone on TCP 27015.
find_program(VELORIN_MAKENSIS makensis)
if(VELORIN_MAKENSIS)
  add_test(NAME windows.package.installer
    COMMAND ${CMAKE_SOURCE_DIR}/tests/package/windows_installer_test.sh ${CMAKE_BINARY_DIR}
      ${VELORIN_LINUX_BUILD_DIR}/velorin-fake-iphone)
  set_tests_properties(windows.package.installer PROPERTIES TIMEOUT 600)
else()
  message(STATUS "The Windows installer's test is left out: it needs makensis (Debian package nsis)")
endif()

# The Windows platform layer's own tests (tests/windows): the bridge with the webview
# library stood in, the page server, the system services, under Wine.
file(GLOB windows_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
foreach(src ${windows_test_sources})
  get_filename_component(name ${src} NAME_WE)
  set(target windows_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(${target} PRIVATE velorin_lib velorin_windows_test_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM velorin_windows_test_support)
  target_compile_definitions(${target} PRIVATE VELORIN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "windows.platform." PROPERTIES TIMEOUT 300)
endforeach()
