# The Debian package: made by cpack from this build folder and unpacked into a folder of its
# own (package.make, the fixture), then checked and run from there (package.*).
find_program(VELORIN_DPKG_DEB dpkg-deb)
find_program(VELORIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VELORIN_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(VELORIN_DPKG_DEB AND VELORIN_DPKG_SHLIBDEPS AND VELORIN_DESKTOP_FILE_VALIDATE AND VELORIN_RSVG_CONVERT
   AND TARGET velorin_gtk)
  set(VELORIN_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
  add_test(NAME package.make
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/make_package.sh ${CMAKE_BINARY_DIR} ${VELORIN_PACKAGE_DIR})
  set_tests_properties(package.make PROPERTIES FIXTURES_SETUP velorin_package TIMEOUT 600)

  add_executable(package_test ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp)
  target_compile_options(package_test PRIVATE ${VELORIN_WARNINGS})
  # window_test_support comes from tests/window/tests.cmake.
  target_link_libraries(package_test PRIVATE velorin_gtk window_test_support velorin_test_peers
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(package_test PRIVATE VELORIN_PACKAGE_DIR="${VELORIN_PACKAGE_DIR}"
    VELORIN_DEVICE_CLIENT_NAME="${VELORIN_DEVICE_CLIENT}"
    VELORIN_DPKG_DEB="${VELORIN_DPKG_DEB}" VELORIN_DESKTOP_FILE_VALIDATE="${VELORIN_DESKTOP_FILE_VALIDATE}")
  gtest_discover_tests(package_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "package."
    PROPERTIES TIMEOUT 180 FIXTURES_REQUIRED velorin_package)

  # Debian's checker on the package, and the package installed and removed with apt (as root
  # only: it changes the machine).
  find_program(VELORIN_LINTIAN lintian)
  if(VELORIN_LINTIAN)
    add_test(NAME package.lintian COMMAND ${CMAKE_CURRENT_LIST_DIR}/lintian_test.sh ${VELORIN_PACKAGE_DIR})
    set_tests_properties(package.lintian PROPERTIES FIXTURES_REQUIRED velorin_package TIMEOUT 300)
  else()
    message(STATUS "The lintian check of the package is left out: it needs lintian")
  endif()
  add_test(NAME package.apt_install COMMAND ${CMAKE_CURRENT_LIST_DIR}/apt_install_test.sh ${VELORIN_PACKAGE_DIR})
  set_tests_properties(package.apt_install PROPERTIES FIXTURES_REQUIRED velorin_package TIMEOUT 600
    SKIP_RETURN_CODE 77)
else()
  message(STATUS "Package tests left out: they need dpkg-deb, dpkg-shlibdeps, desktop-file-validate, "
    "rsvg-convert and the window")
endif()
