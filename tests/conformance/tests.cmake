# Judges from npm against the fake iPhone program, run by Node's test runner:
# appium-ios-device before iOS 17, appium-ios-remotexpc (tunnel, discovery, developer
# tools) from iOS 17.4 on. A judge that cannot run here exits 77 and is reported skipped.
find_program(VELORIN_NODE node)
if(VELORIN_NODE AND TARGET velorin-fake-iphone)
  foreach(judge appium_ios_device appium_ios_remotexpc)
    add_test(NAME conformance.${judge}
      COMMAND ${VELORIN_NODE} --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/${judge}.test.mjs)
    set_tests_properties(conformance.${judge} PROPERTIES
      TIMEOUT 180
      SKIP_RETURN_CODE 77
      ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
else()
  message(STATUS "The npm judges of the fake iPhone are left out: they need node and velorin-fake-iphone")
endif()
