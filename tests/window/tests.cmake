# Window tests: the GTK window and the real program on a private Xvfb display with a
# session bus of their own, and WebKitWebDriver driving `velorin --automation`.
if(TARGET velorin_gtk)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  file(GLOB WINDOW_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/support/*.cpp)
  add_library(window_test_support STATIC ${WINDOW_TEST_SUPPORT_SOURCES})
  target_include_directories(window_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(window_test_support PRIVATE ${VELORIN_WARNINGS})
  target_link_libraries(window_test_support PUBLIC velorin_test_support PkgConfig::X11 PkgConfig::HTTPLIB)

  file(GLOB WINDOW_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  foreach(src ${WINDOW_TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(target window_${name})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${VELORIN_WARNINGS})
    target_link_libraries(${target} PRIVATE velorin_gtk window_test_support velorin_test_peers
      GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VELORIN_PROGRAM="$<TARGET_FILE:velorin>" VELORIN_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(${target} velorin)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "window." PROPERTIES TIMEOUT 120)
  endforeach()
endif()
