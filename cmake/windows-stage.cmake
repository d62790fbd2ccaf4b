# The Windows build as far as it goes today: the base layer, and the unit tests that need
# nothing but the base layer and the temporary-folder helpers. They are found by their
# includes, so a new test of the base layer joins by itself. ctest runs them under Wine through
# the toolchain's emulator.

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(velorin_test_base_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp)
target_include_directories(velorin_test_base_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(velorin_test_base_support PRIVATE ${VELORIN_WARNINGS})
target_link_libraries(velorin_test_base_support PUBLIC velorin_base)
target_precompile_headers(velorin_test_base_support REUSE_FROM velorin_base)

set(base_only_support support/temp_dir.h support/scoped_env.h)
file(GLOB unit_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
set(windows_unit_tests)
foreach(src ${unit_sources})
  # Configure again when a test's includes may have changed.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(STRINGS ${src} includes REGEX "^#include \"")
  # A test of the base layer includes some of it and nothing of the layers above (a test
  # that includes no project header at all links other parts by name, as the fuzz replay does).
  set(base_only TRUE)
  set(includes_base FALSE)
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "^velorin/base/")
      set(includes_base TRUE)
    elseif(NOT header IN_LIST base_only_support)
      set(base_only FALSE)
    endif()
  endforeach()
  if(NOT base_only OR NOT includes_base)
    continue()
  endif()
  get_filename_component(name ${src} NAME_WE)
  set(target unit_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(${target} PRIVATE velorin_base velorin_test_base_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM velorin_base)
  target_compile_definitions(${target} PRIVATE
    VELORIN_BUILD_DIR="${CMAKE_BINARY_DIR}" VELORIN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
  # Listing the cases starts Wine, which takes a while the first time.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "windows.unit." PROPERTIES TIMEOUT 300)
  list(APPEND windows_unit_tests ${name})
endforeach()
message(STATUS "Windows unit tests: ${windows_unit_tests}")

# The Windows platform layer with the parts of the platform layer it builds on, and its
# tests (tests/windows). The window program's start-up is compiled too; it links once the
# layers above build for Windows.
include(${CMAKE_CURRENT_LIST_DIR}/windows-platform.cmake)
add_library(velorin_platform_windows STATIC ${VELORIN_WINDOWS_PLATFORM_SOURCES}
  ${CMAKE_SOURCE_DIR}/velorin/platform/page_bridge.cpp ${CMAKE_SOURCE_DIR}/velorin/platform/page_files.cpp
  ${CMAKE_SOURCE_DIR}/velorin/platform/clipboard.cpp ${CMAKE_SOURCE_DIR}/velorin/platform/system_probe.cpp
  ${CMAKE_SOURCE_DIR}/velorin/platform/program_launcher.cpp ${CMAKE_SOURCE_DIR}/velorin/platform/system_places.cpp)
target_include_directories(velorin_platform_windows PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(velorin_platform_windows PRIVATE ${VELORIN_WARNINGS})
target_link_libraries(velorin_platform_windows PUBLIC velorin_base ${VELORIN_WINDOWS_PLATFORM_LIBS})
target_precompile_headers(velorin_platform_windows REUSE_FROM velorin_base)

add_library(velorin_window_main_check OBJECT ${CMAKE_SOURCE_DIR}/velorin/app/windows_main.cpp)
target_compile_options(velorin_window_main_check PRIVATE ${VELORIN_WARNINGS})
target_link_libraries(velorin_window_main_check PRIVATE velorin_platform_windows)

file(GLOB windows_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
foreach(src ${windows_test_sources})
  get_filename_component(name ${src} NAME_WE)
  set(target windows_${name})
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(${target} PRIVATE velorin_platform_windows velorin_test_base_support
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM velorin_base)
  target_compile_definitions(${target} PRIVATE VELORIN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX "windows.platform." PROPERTIES TIMEOUT 300)
endforeach()
