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
