# The store cache across processes: a peer that commits changes to the
# store (through the shared libksnup.so or a plain SQLite connection) in
# lock step with the test, which reads them through the library.
add_executable(store_writer ${CMAKE_CURRENT_SOURCE_DIR}/cache/store_writer.cc)
target_link_libraries(store_writer PRIVATE ksnup SQLite::SQLite3)

add_executable(cache_process_tests ${CMAKE_CURRENT_SOURCE_DIR}/cache/cache_process_test.cc)
target_link_libraries(cache_process_tests PRIVATE ksnup ksnup_test_support GTest::gtest_main)
add_dependencies(cache_process_tests store_writer)
ksnup_discover_tests(cache_process_tests TIMEOUT 300)

# Every call of the C interface and every entry operation once more with the
# cache off: what a call does must not depend on it. (The peers are found
# beside the test programs, so the cache switch is the only variable set.)
foreach(suite api_tests entry_tests)
  if(TARGET ${suite})
    ksnup_discover_tests(${suite} PREFIX "nocache." ENV "KSN_STORE_CACHE=0")
  endif()
endforeach()
