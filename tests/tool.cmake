# The ksnup tool, driven as a user would: through its command line.
add_executable(tool_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool/tool_test.cc)
target_link_libraries(tool_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(tool_tests ksnup_tool)
gtest_discover_tests(tool_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
  ENVIRONMENT "KSNUP_TEST_BIN_DIR=${PROJECT_BINARY_DIR}/bin")
