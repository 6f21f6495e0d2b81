# The ksnup tool: the unit tests of its parts (tools/ksnup/*_test.cc) and the
# end-to-end tests that drive the built binary as a user would, with the lock
# peer as another program holding the update lock.
ksnup_area_tests(tool_unit_tests ${PROJECT_SOURCE_DIR}/tools/ksnup ksnup_tool_parts)

add_executable(tool_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool/tool_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tool/command_line_test.cc)
target_link_libraries(tool_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(tool_tests ksnup_tool lock_peer api_peer)
ksnup_discover_tests(tool_tests)

# The bash completion knows every command and option the tool has.
add_test(NAME tool_completion
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tool/check_completion.sh $<TARGET_FILE:ksnup_tool>
          ${PROJECT_SOURCE_DIR}/completion/ksnup.bash)

# The metrics file of update --metrics, read back by the Prometheus client
# library's text parser; skipped where that library is not installed.
add_test(NAME tool_metrics COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tool/check_metrics.sh $<TARGET_FILE:ksnup_tool>)
set_tests_properties(tool_metrics PROPERTIES SKIP_RETURN_CODE 77)

# The manual pages render without a warning (where groff is installed).
find_program(KSNUP_GROFF groff)
if(KSNUP_GROFF)
  add_test(NAME man_pages_render
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tool/check_man_pages.sh
            ${PROJECT_BINARY_DIR}/man/ksnup.1 ${PROJECT_BINARY_DIR}/man/ksnup.3
            ${PROJECT_BINARY_DIR}/man/ksnup-manifest.5)
endif()

# The Ansible collection (ansible/) against this build, installed into a
# folder of the test's own; skipped where ansible-core is not installed.
add_test(NAME ansible_collection COMMAND ${PROJECT_SOURCE_DIR}/ansible/tests/run --install ${PROJECT_BINARY_DIR})
set_tests_properties(ansible_collection PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
  ENVIRONMENT "KSNUP_LOCK_PEER=$<TARGET_FILE:lock_peer>")
# ansible-lint's production profile on the collection, offline; skipped
# where ansible-lint is not installed.
add_test(NAME ansible_lint COMMAND ${PROJECT_SOURCE_DIR}/ansible/tests/lint)
set_tests_properties(ansible_lint PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The script tests run the tool, which opens the lock section of the
# configuration folder when it loads: give them a home of their own too.
foreach(script tool_completion ansible_collection)
  set_property(TEST ${script} APPEND PROPERTY ENVIRONMENT
    XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/test-home/${script}/config
    XDG_STATE_HOME=${PROJECT_BINARY_DIR}/test-home/${script}/state)
endforeach()

# The signing commands (keygen, sign, trust) end to end.
add_executable(manifest_command_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool/manifest_commands_test.cc)
target_link_libraries(manifest_command_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(manifest_command_tests ksnup_tool)
ksnup_discover_tests(manifest_command_tests)

# The tool's refusals that keep an update whole: writing commands during an
# update run, delete of an entry with an unfinished journal, import files
# that are no documents.
add_executable(tool_refusal_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool/refusal_test.cc)
target_link_libraries(tool_refusal_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(tool_refusal_tests ksnup_tool)
ksnup_discover_tests(tool_refusal_tests)
