# Extra targets of the update entry records' tests: the peer program that
# reads and writes entries from a second process, and the store observer
# (its own SQLite connection on the store file) that entry_tests use.
add_executable(entry_peer ${CMAKE_CURRENT_SOURCE_DIR}/entry/entry_peer.cc)
target_link_libraries(entry_peer PRIVATE ksnup_static)

if(TARGET entry_tests)
  target_sources(entry_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/entry/store_observer.cc)
  target_link_libraries(entry_tests PRIVATE SQLite::SQLite3)
  add_dependencies(entry_tests entry_peer)
endif()
