# Page tests: the real window under Xvfb driven by WebKitWebDriver, with the fake iPhone
# and the fake web services (tests/e2e/*.test.mjs, Node's test runner).
find_program(VELORIN_NODE node)
find_program(VELORIN_WEBKIT_WEBDRIVER WebKitWebDriver)
find_program(VELORIN_XVFB Xvfb)
if(VELORIN_NODE AND VELORIN_WEBKIT_WEBDRIVER AND VELORIN_XVFB AND VELORIN_WINDOW_LIB
   AND TARGET velorin-fake-iphone AND TARGET velorin-fake-web)
  add_test(NAME e2e.page COMMAND ${VELORIN_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/page.test.mjs)
  set_tests_properties(e2e.page PROPERTIES
    TIMEOUT 480
    ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  add_test(NAME e2e.devices COMMAND ${VELORIN_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/devices.test.mjs)
  set_tests_properties(e2e.devices PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  add_test(NAME e2e.device_readiness
    COMMAND ${VELORIN_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/device_readiness.test.mjs)
  set_tests_properties(e2e.device_readiness PROPERTIES
    TIMEOUT 180
    ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  add_test(NAME e2e.between_panels
    COMMAND ${VELORIN_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/between_panels.test.mjs)
  set_tests_properties(e2e.between_panels PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
else()
  message(STATUS "Page tests left out: they need node, WebKitWebDriver, Xvfb, the window and both fake programs")
endif()
