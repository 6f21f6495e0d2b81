// The callback library loader with a real callback library built by the
// tests: loading by the stored name, calling its entry points, the messages
// for a library that cannot be loaded and for a missing entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/drive_map_fixture.h"
#include "ksnup/engine.h"
#include "ksnup/engine/engine_test_support.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ksntest::LoggedMessage;

// Both the key written and the key read: loadCallbackLibrary asks the store under
// entry_.getEntryNumber(), so the two must agree.
constexpr int32_t kEntry = 7;

// What the test library's pre-update callback has to return, derived from the handle passed to it,
// so a match shows that callEntryPoint handed the module through. The mask keeps the low 31 bits
// and the OR sets the lowest: handle 0x7f0012345678 gives 0x12345678, then 0x12345679. The result
// is never 0, the answer for a missing entry point.
int32_t expectedAnswer(void* module) {
  return static_cast<int32_t>((reinterpret_cast<uintptr_t>(module) & 0x7fffffffu) | 1u);
}

class CallbackLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksntest::useTestCatalog(env_);
    fs::create_directories(c_ + "/libs");
    fs::copy_file(KSNUP_TEST_CALLBACK_LIBRARY, c_ + "/libs/callback.so");
    // A file that exists but is no library, so its load fails with another error than a missing
    // file does.
    ksntest::writeFile(c_ + "/libs/text.so", "no library\n");
    entry_.setEntryNumber(kEntry);
  }

  // Stores the name under the entry's CallbackDLL key and loads it.
  void* load(const std::string& name) {
    entry_.writeCallbackDLL(ConfigString(name), kEntry);
    return loadCallbackLibrary(&entry_);
  }

  std::vector<LoggedMessage> logged() const { return ksntest::loggedMessages(env_); }

  // The declaration order matters: drives_ is built from env_ and c_ from drives_, and they are
  // destroyed in reverse.
  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
  PiUpEntry entry_;
};

TEST_F(CallbackLibraryTest, LoadsByTheStoredNameAndCallsItsEntryPoint) {
  for (const std::string& name : {std::string("C:\\libs\\callback.so"),
                                 std::string(KSNUP_TEST_CALLBACK_LIBRARY)}) {
    void* module = load(name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(callPreUpdateCallback(module), expectedAnswer(module)) << name;
    EXPECT_EQ(freeCallbackLibrary(module), 1) << name;
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(CallbackLibraryTest, TheStoreDecidesNotTheInMemoryCopy) {
  // The two copies contradict each other, once each way, so only a read of the store gives both
  // results. An empty stored name returns before the loader is asked, hence no message.
  entry_.setCallbackDLL(ConfigString("C:\\libs\\callback.so"));
  entry_.writeCallbackDLL(ConfigString(""), kEntry);
  EXPECT_EQ(loadCallbackLibrary(&entry_), nullptr);

  entry_.setCallbackDLL(ConfigString(""));
  entry_.writeCallbackDLL(ConfigString("C:\\libs\\callback.so"), kEntry);
  void* module = loadCallbackLibrary(&entry_);
  EXPECT_NE(module, nullptr);
  freeCallbackLibrary(module);
  EXPECT_TRUE(logged().empty());
}

TEST_F(CallbackLibraryTest, AFreshEntryNamesNoLibrary) {
  entry_.resetEntry(kEntry);  // what creating an entry stores
  EXPECT_EQ(loadCallbackLibrary(&entry_), nullptr);
  EXPECT_TRUE(logged().empty());
}

TEST_F(CallbackLibraryTest, LibrariesThatCannotBeLoaded) {
  struct Case {
    std::string name;
    // Formatted with "%lx", so without prefix or padding: 7e is 126, module not found, and c1 is
    // 193, a file of the wrong format.
    std::string error;  // the system error in lower-case hexadecimal
  } cases[] = {
      {"KSN_NOT_FOUND", "7e"},
      {"C:\\libs\\missing.so", "7e"},
      {"D:\\libs\\callback.so", "7e"},
      {"C:\\libs\\text.so", "c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.name), nullptr) << c.name;
    ASSERT_FALSE(logged().empty()) << c.name;
    EXPECT_EQ(logged().back(),
              (LoggedMessage{"-", "cannot load <" + c.name + "> error <" + c.error + ">"}));
  }
  EXPECT_EQ(logged().size(), std::size(cases));
}

// The marker is not an empty string, so it passes the name.empty() check and goes to the loader
// like a real name, which leaves a message where a reset entry leaves none.
TEST_F(CallbackLibraryTest, AKeyThatHoldsNothingReadsAsTheAbsentMarker) {
  PiUpEntry never;
  never.setEntryNumber(42);
  EXPECT_EQ(loadCallbackLibrary(&never), nullptr);
  EXPECT_EQ(logged(), (std::vector<LoggedMessage>{{"-", "cannot load <KSN_NOT_FOUND> error <7e>"}}));
}

// Loading checks no entry points; each is looked up when called, so the load succeeds and each
// failed call adds its own message.
TEST_F(CallbackLibraryTest, MissingEntryPointsAreReportedWhenCalled) {
  void* module = load("C:\\libs\\callback.so");
  ASSERT_NE(module, nullptr);
  struct Case {
    int32_t (*call)(void*);
    const char* entryPoint;
  } cases[] = {
      {callPostUpdateCallback, "ksnUP_PostUpdateCallback"},
      {callPreMigrationCallback, "ksnUP_PreMigrationCallback"},
      {callPostMigrationCallback, "ksnUP_PostMigrationCallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(module), 0) << c.entryPoint;
    ASSERT_FALSE(logged().empty());
    EXPECT_EQ(logged().back(),
              (LoggedMessage{"-", std::string("entry point missing <") + c.entryPoint + ">"}));
  }
  EXPECT_EQ(freeCallbackLibrary(module), 1);
}

TEST_F(CallbackLibraryTest, ANullModuleAnswersZeroSilently) {
  for (int32_t (*call)(void*) : {callPreUpdateCallback, callPostUpdateCallback,
                                 callPreMigrationCallback, callPostMigrationCallback}) {
    EXPECT_EQ(call(nullptr), 0);
  }
  EXPECT_EQ(freeCallbackLibrary(nullptr), 0);  // refused, never handed to the loader
  EXPECT_TRUE(logged().empty());
}

TEST_F(CallbackLibraryTest, EachLoadIsAReferenceOfItsOwn) {
  void* first = load("C:\\libs\\callback.so");
  void* second = load("C:\\libs\\callback.so");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);  // the loader's handle, counted
  // Takes the count from two to one, so the handle in second stays valid until its own release.
  EXPECT_EQ(freeCallbackLibrary(first), 1);
  EXPECT_EQ(callPreUpdateCallback(second), expectedAnswer(second));  // still loaded
  EXPECT_EQ(freeCallbackLibrary(second), 1);
}

}  // namespace
