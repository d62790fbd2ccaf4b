# The soak's two-minute version (bench/soak.mjs; the hour-long one is run by hand): two
# fake iPhones, a velorin call on each, a few faults of each kind.
find_program(VELORIN_NODE node)
if(VELORIN_NODE AND TARGET velorin-fake-iphone)
  add_test(NAME soak.two_minutes COMMAND ${VELORIN_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/soak.test.mjs)
  set_tests_properties(soak.two_minutes PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VELORIN_BUILD_DIR=${CMAKE_BINARY_DIR}")
else()
  message(STATUS "The soak test is left out: it needs node and the fake iPhone program")
endif()
