/*
 * A callback library for the callback loader's tests. It exports only
 * "ksnUP_PreUpdateCallback", which answers with a value made from the module
 * handle it was given, so a test can tell that it received its own handle.
 */
#include <stdint.h>

__attribute__((visibility("default"))) int32_t ksnUP_PreUpdateCallback(void* module) {
  return (int32_t)(((uintptr_t)module & 0x7fffffffu) | 1u);
}
