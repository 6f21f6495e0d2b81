# Test targets of the callback library loader: a real callback library that
# exports only "ksnUP_PreUpdateCallback". The loader's tests learn its path
# from KSNUP_TEST_CALLBACK_LIBRARY.
add_library(ksnup_test_callback MODULE ${CMAKE_CURRENT_LIST_DIR}/callback/pre_update_callback.c)
set_target_properties(ksnup_test_callback PROPERTIES PREFIX "" OUTPUT_NAME ksnup_test_callback)
if(TARGET callback_tests)
  add_dependencies(callback_tests ksnup_test_callback)
  target_compile_definitions(callback_tests PRIVATE
    KSNUP_TEST_CALLBACK_LIBRARY="$<TARGET_FILE:ksnup_test_callback>")
endif()
