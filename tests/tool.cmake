# The ksnup tool: the unit tests of its parts (tools/ksnup/*_test.cc) and the
# end-to-end tests that drive the built binary as a user would, with the lock
# peer as another program holding the update lock.
ksnup_area_tests(tool_unit_tests ${PROJECT_SOURCE_DIR}/tools/ksnup ksnup_tool_parts)

add_executable(tool_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool/tool_test.cc)
target_link_libraries(tool_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(tool_tests ksnup_tool lock_peer)
gtest_discover_tests(tool_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
  ENVIRONMENT "KSNUP_TEST_BIN_DIR=${PROJECT_BINARY_DIR}/bin")
