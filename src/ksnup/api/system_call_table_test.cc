// The host layer's system call table is one per process: an override made
// through the update library's side of the host layer reaches the core
// library's store as well, so a fault a test injects is met wherever the
// call is made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "host/system_calls.h"
#include "ksncore/store_fault_support.h"
#include "ksnup/ksnup.h"
#include "support/test_env.h"

namespace {

TEST(SystemCallTable, AnOverrideReachesTheStoreOfTheCoreLibrary) {
  ksntest::TestEnvironment env;
  host::SystemCallsOverride failing;
  failing.calls().lstat = [](const char*, struct stat*) {
    errno = EIO;
    return -1;
  };
  failing.calls().stat = failing.calls().lstat;
  // A thread of its own opens a connection of its own, which looks at the
  // store's file through the table.
  uint32_t code = UPRC_OK;
  storetest::inOwnThread([&] {
    uint32_t handle = 0;
    code = ksnUP_GetEntryHandle(1, &handle);
  });
  EXPECT_EQ(code, UPRC_STORE_UNAVAILABLE);
}

}  // namespace
