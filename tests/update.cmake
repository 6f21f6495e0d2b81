# The update engine: its unit tests beside its code, a driver program that
# runs it in a process of its own, a callback library that records its
# calls, and the end-to-end tests that drive the driver and the ksnup tool's
# update commands through real folders.
find_package(nlohmann_json 3 REQUIRED)
ksnup_area_tests(updater_tests ${PROJECT_SOURCE_DIR}/tools/ksnup/update ksnup_updater)

add_executable(update_driver ${CMAKE_CURRENT_SOURCE_DIR}/update/update_driver.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/update/fault_kernel.cc ${CMAKE_CURRENT_SOURCE_DIR}/update/recording_kernel.cc)
target_link_libraries(update_driver PRIVATE ksnup_updater)

add_library(ksnup_recording_callback MODULE ${CMAKE_CURRENT_SOURCE_DIR}/update/recording_callback.c)
target_include_directories(ksnup_recording_callback PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(ksnup_recording_callback PROPERTIES PREFIX "" C_STANDARD 99 C_EXTENSIONS OFF
  OUTPUT_NAME ksnup_recording_callback LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

file(GLOB KSNUP_UPDATE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/update/*_test.cc)
add_executable(update_tests ${KSNUP_UPDATE_TESTS} ${CMAKE_CURRENT_SOURCE_DIR}/update/power_cut_model.cc)
target_link_libraries(update_tests PRIVATE ksnup_test_support ksnup_manifest GTest::gtest_main
  nlohmann_json::nlohmann_json)
add_dependencies(update_tests update_driver ksnup_recording_callback lock_peer api_peer ksnup_tool)
ksnup_discover_tests(update_tests TIMEOUT 300)
