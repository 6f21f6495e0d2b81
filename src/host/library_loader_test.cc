// The library loader and its Win32-style last error codes.
#include "host/library_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/drive_map_fixture.h"
#include "support/test_env.h"

namespace {

class LibraryLoaderTest : public ::testing::Test {
 protected:
  // Declaration order matters: drives_ is built from env_ and c_ from drives_, so each must come
  // after the member it uses.
  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
};

TEST_F(LibraryLoaderTest, FailuresCarryTheWin32Codes) {
  ksntest::writeFile(c_ + "/text.so", "this is no library\n");
  // The expected codes follow from the loader's text: c_ itself is a directory, whose message
  // names none of the causes looked for, so it ends in the same fallback, 193, as the text file.
  struct Case {
    std::string name;
    uint32_t error;
  } cases[] = {
      {"KSN_NOT_FOUND", host::kErrorModuleNotFound},
      {"libksnup-no-such-library.so", host::kErrorModuleNotFound},
      {"C:\\missing.so", host::kErrorModuleNotFound},
      {"D:\\unmapped.so", host::kErrorModuleNotFound},
      {"C:\\..\\escape.so", host::kErrorModuleNotFound},
      {"C:\\text.so", host::kErrorBadExeFormat},
      {c_ + "/text.so", host::kErrorBadExeFormat},
      {c_, host::kErrorBadExeFormat},
  };
  for (const Case& c : cases) {
    // A successful load leaves the last error alone and a failed one overwrites it, so clearing it
    // keeps the previous case's code from passing for this one.
    host::setLastError(0);
    EXPECT_EQ(host::loadLibrary(c.name), nullptr) << c.name;
    EXPECT_EQ(host::lastError(), c.error) << c.name;
  }
}

TEST_F(LibraryLoaderTest, EntryPointsOfALoadedLibrary) {
  host::LoadedLibrary library("libm.so.6");
  ASSERT_NE(library.get(), nullptr);
  EXPECT_NE(host::findEntryPoint(library.get(), "cos"), nullptr);
  host::setLastError(0);
  EXPECT_EQ(host::findEntryPoint(library.get(), "ksnUP_PreUpdateCallback"), nullptr);
  EXPECT_EQ(host::lastError(), host::kErrorProcNotFound);
  EXPECT_EQ(host::findEntryPoint(nullptr, "cos"), nullptr);
  EXPECT_EQ(host::lastError(), host::kErrorInvalidHandle);
}

TEST_F(LibraryLoaderTest, ANullModuleIsRefusedNotFreed) {
  host::setLastError(0);
  EXPECT_FALSE(host::freeLibrary(nullptr));
  EXPECT_EQ(host::lastError(), host::kErrorInvalidHandle);
  void* module = host::loadLibrary("libm.so.6");
  ASSERT_NE(module, nullptr);
  // Gives back the one reference taken above.
  EXPECT_TRUE(host::freeLibrary(module));
}

TEST_F(LibraryLoaderTest, TheLastErrorBelongsToItsThread) {
  host::setLastError(host::kErrorBadExeFormat);
  // The new thread starts with its own zero, not the 193 set here; join makes sure its 126 was
  // stored before the final check.
  std::thread([] {
    EXPECT_EQ(host::lastError(), 0u);
    host::setLastError(host::kErrorModuleNotFound);
  }).join();
  EXPECT_EQ(host::lastError(), host::kErrorBadExeFormat);
}

}  // namespace
