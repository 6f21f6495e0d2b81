# The C interface across processes: peer programs that link the shared
# libksnup.so (where the real lock section exists) and the tests that drive
# them. The unit tests of src/ksnup/api read the store file with their own
# SQLite connection, so api_tests links SQLite as well.
target_link_libraries(api_tests PRIVATE SQLite::SQLite3)

add_executable(api_peer ${CMAKE_CURRENT_SOURCE_DIR}/api/api_peer.cc)
target_link_libraries(api_peer PRIVATE ksnup Threads::Threads)

add_executable(api_process_tests ${CMAKE_CURRENT_SOURCE_DIR}/api/api_process_test.cc)
target_link_libraries(api_process_tests PRIVATE ksnup_test_support GTest::gtest_main)
add_dependencies(api_process_tests api_peer)
ksnup_discover_tests(api_process_tests)
