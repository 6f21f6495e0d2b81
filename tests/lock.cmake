# The update lock across processes: a C peer program on libksnup.so and the
# tests that run several of them (and copies of them at other paths). The
# test program itself does not load the library, so it never keeps the
# section open: "nobody has it open" means exactly the peers are gone.
add_executable(lock_peer ${CMAKE_CURRENT_SOURCE_DIR}/lock/lock_peer.c)
target_link_libraries(lock_peer PRIVATE ksnup)
set_target_properties(lock_peer PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)

add_executable(lock_process_tests ${CMAKE_CURRENT_SOURCE_DIR}/lock/lock_process_test.cc)
target_link_libraries(lock_process_tests PRIVATE ksnup_test_support GTest::gtest_main)
# api_peer (tests/api.cmake) plays a third program that writes entries.
add_dependencies(lock_process_tests lock_peer api_peer)
ksnup_discover_tests(lock_process_tests)
