// The update lock: its state table on a plain block, the holder text's
// bounds, and the three C functions on the process's section, with the
// holder-name buffer rule.
#include "ksnup/api/update_lock.h"

#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/paths.h"
#include "ksnup/api/api_test_support.h"
#include "host/section_file.h"
#include "ksnup/ksnup.h"
#include "support/test_env.h"

namespace ksnup {
namespace {

constexpr const char* kThisPath = "/opt/kestrin/bin/ksnupd";

// A block of exactly the shared size on the heap, so that a read past its
// end is caught by AddressSanitizer. Bytes after a text's NUL are filled
// with 'z', as leftovers of an earlier, longer holder would be.
class Block {
 public:
  explicit Block(const std::string& text) : bytes_(new char[kLockBlockSize]) {
    std::memset(bytes_.get(), 'z', kLockBlockSize);
    if (text.size() < kLockBlockSize) std::memcpy(bytes_.get(), text.c_str(), text.size() + 1);
  }
  // A block with no NUL at all.
  static Block unterminated() { return Block(std::string(kLockBlockSize, 'z')); }
  char* get() const { return bytes_.get(); }
  std::string text() const { return std::string(lockHolder(bytes_.get())); }

 private:
  std::unique_ptr<char[]> bytes_;
};

enum class Event { kAcquire, kFree, kDetach };

// The lock's states and events as seen by a process whose path is kThisPath.
// "Other" paths include near misses: a prefix, an extension, another case.
TEST(UpdateLockLogic, FollowsTheStateTable) {
  const std::string p = kThisPath;
  const std::string others[] = {"/opt/kestrin/bin/other", "/opt/kestrin/bin/ksnup",
                                p + "x", "/OPT/kestrin/bin/ksnupd", p + " "};
  struct Case {
    std::string holder;  // "" for a free lock
    Event event;
    int64_t result;  // -1: the event reports nothing
    std::string after;
  };
  std::vector<Case> cases = {
      {"", Event::kAcquire, 1, p},
      {p, Event::kAcquire, 1, p},
      {p, Event::kFree, UPRC_OK, ""},
      {"", Event::kFree, UPRC_NOT_LOCK_HOLDER, ""},
      {p, Event::kDetach, -1, ""},
      {"", Event::kDetach, -1, ""},
  };
  for (const std::string& q : others) {
    cases.push_back({q, Event::kAcquire, 0, q});
    cases.push_back({q, Event::kFree, UPRC_NOT_LOCK_HOLDER, q});
    cases.push_back({q, Event::kDetach, -1, q});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("held by '" + c.holder + "', event " + std::to_string(int(c.event)));
    Block block(c.holder);
    int64_t result = -1;
    switch (c.event) {
      case Event::kAcquire: result = acquireLock(block.get(), p); break;
      case Event::kFree: result = freeLock(block.get(), p); break;
      case Event::kDetach: releaseOnDetach(block.get(), p); break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(block.text(), c.after);
  }
}

TEST(UpdateLockLogic, WithoutABlockWritersGoAheadAndNobodyHoldsIt) {
  EXPECT_EQ(acquireLock(nullptr, kThisPath), 1);
  EXPECT_EQ(freeLock(nullptr, kThisPath), UPRC_NOT_LOCK_HOLDER);
  EXPECT_EQ(lockHolder(nullptr), "");
  releaseOnDetach(nullptr, kThisPath);
}

TEST(UpdateLockLogic, AFullBlockWithoutNulIsReadToItsEndAndNoFurther) {
  Block block = Block::unterminated();
  EXPECT_EQ(lockHolder(block.get()).size(), kLockBlockSize);
  const std::string longest(kProgramPathLimit, 'z');
  EXPECT_EQ(acquireLock(block.get(), longest), 0);
  EXPECT_EQ(freeLock(block.get(), longest), UPRC_NOT_LOCK_HOLDER);
  releaseOnDetach(block.get(), longest);
  EXPECT_EQ(block.text(), std::string(kLockBlockSize, 'z'));
}

TEST(UpdateLockLogic, TheLongestPathFitsWithItsNul) {
  const std::string longest = "/" + std::string(kProgramPathLimit - 1, 'd');
  Block block("");
  ASSERT_EQ(acquireLock(block.get(), longest), 1);
  EXPECT_EQ(block.get()[kProgramPathLimit], '\0');
  EXPECT_EQ(block.text(), longest);
  EXPECT_EQ(acquireLock(block.get(), longest), 1);
  EXPECT_EQ(freeLock(block.get(), longest), UPRC_OK);
}

// The C functions on a section made in a private runtime folder. A second
// view of the same section plays the other program.
class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attachUpdateLock();
    other = host::SectionFile::open();
    ASSERT_NE(other, nullptr);
  }
  void TearDown() override { detachUpdateLock(); }

  struct Holder {
    uint32_t code;
    uint32_t required;
    std::string text;
  };
  static Holder holderName(uint32_t bufferLength) {
    char buffer[600];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t required = 77;
    uint32_t code = ksnUP_GetLockHolderName(buffer, bufferLength, &required);
    return {code, required, std::string(buffer, strnlen(buffer, sizeof buffer))};
  }

  ksntest::TestEnvironment env;
  const std::string self = host::programPath(kProgramPathLimit);
  std::unique_ptr<host::SectionFile> other;
};

TEST_F(ProcessLockTest, TakesGivesAndNamesTheLockOfThisProgram) {
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_STREQ(other->data(), self.c_str());
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_OK);
  EXPECT_STREQ(other->data(), "");
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
}

TEST_F(ProcessLockTest, RefusesALockHeldByAnotherProgramAndKeepsItOnUnload) {
  std::strcpy(other->data(), "/opt/kestrin/bin/other");
  EXPECT_EQ(ksnUP_AcquireLock(), 0);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  EXPECT_EQ(holderName(100).text, "/opt/kestrin/bin/other");
  detachUpdateLock();
  EXPECT_STREQ(other->data(), "/opt/kestrin/bin/other");
}

TEST_F(ProcessLockTest, UnloadGivesUpALockOfThisPathAndLeavesNoSection) {
  ASSERT_EQ(ksnUP_AcquireLock(), 1);
  detachUpdateLock();
  EXPECT_STREQ(other->data(), "");
  // Without a section: writers go ahead, nobody holds anything.
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_STREQ(other->data(), "");
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  Holder none = holderName(10);
  EXPECT_EQ(none.code, UPRC_OK);
  EXPECT_EQ(none.required, 1u);
  EXPECT_EQ(none.text, "");
}

TEST_F(ProcessLockTest, HolderNameFollowsTheBufferRule) {
  ASSERT_EQ(ksnUP_AcquireLock(), 1);
  const uint32_t n = static_cast<uint32_t>(self.size());
  struct Case {
    uint32_t bufferLength;
    uint32_t code;
    std::string text;  // what the buffer holds afterwards
  };
  const Case cases[] = {
      {n + 50, UPRC_OK, self},
      {n + 1, UPRC_OK, self},
      {n, UPRC_BUFFER_OVERFLOW, self.substr(0, n - 1)},
      {1, UPRC_BUFFER_OVERFLOW, ""},
      {0, UPRC_BUFFER_OVERFLOW, std::string(600, '#')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferLength);
    Holder h = holderName(c.bufferLength);
    EXPECT_EQ(h.code, c.code);
    EXPECT_EQ(h.required, n + 1);
    EXPECT_EQ(h.text, c.text);
  }

  ASSERT_EQ(ksnUP_FreeLock(), UPRC_OK);
  Holder free = holderName(1);
  EXPECT_EQ(free.code, UPRC_OK);
  EXPECT_EQ(free.required, 1u);
  EXPECT_EQ(free.text, "");
}

TEST_F(ProcessLockTest, HolderNameWithANullPointerWritesNothing) {
  ASSERT_EQ(ksnUP_AcquireLock(), 1);
  char buffer[8] = "unset";
  uint32_t required = 77;
  EXPECT_EQ(ksnUP_GetLockHolderName(nullptr, 8, &required), UPRC_INVALID_POINTER);
  EXPECT_EQ(required, 77u);
  EXPECT_EQ(ksnUP_GetLockHolderName(buffer, 8, nullptr), UPRC_INVALID_POINTER);
  EXPECT_STREQ(buffer, "unset");
  EXPECT_EQ(ksnUP_GetLockHolderName(nullptr, 0, nullptr), UPRC_INVALID_POINTER);
}

// Only the holder query is traced (function number 0), whatever it returns;
// taking and freeing the lock leave no record.
TEST_F(ProcessLockTest, OnlyTheHolderQueryIsTraced) {
  using test::entryRecord;
  using test::exitRecord;
  const std::string trace = env.root() + "/trace.log";
  setenv("KSN_TRACE", trace.c_str(), 1);
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(holderName(600).code, UPRC_OK);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_OK);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  EXPECT_EQ(ksnUP_GetLockHolderName(nullptr, 0, nullptr), UPRC_INVALID_POINTER);
  EXPECT_EQ(holderName(0).code, UPRC_BUFFER_OVERFLOW);
  unsetenv("KSN_TRACE");
  const std::vector<test::TraceRecord> expected = {
      entryRecord(0), exitRecord(0, "0"),   entryRecord(0),
      exitRecord(0, "4014"), entryRecord(0), exitRecord(0, "111")};
  EXPECT_EQ(test::readTrace(trace), expected);
}

// The static archive has no load step: without attachUpdateLock the process
// has no section, which is how every other unit test runs.
TEST(UpdateLockWithoutLoadStep, BehavesAsWithoutASection) {
  ksntest::TestEnvironment env;
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  char buffer[4] = "abc";
  uint32_t required = 0;
  EXPECT_EQ(ksnUP_GetLockHolderName(buffer, sizeof buffer, &required), UPRC_OK);
  EXPECT_EQ(required, 1u);
  EXPECT_STREQ(buffer, "");
}

TEST(UpdateLockWithoutLoadStep, AnUnavailableSectionLeavesTheSameBehaviour) {
  ksntest::TestEnvironment env;
  ksntest::writeFile(env.runtimeFolder(), "not a folder");
  attachUpdateLock();
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  detachUpdateLock();
}

}  // namespace
}  // namespace ksnup
