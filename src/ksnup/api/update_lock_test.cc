// The update lock: its state table on a plain block, the holder text's
// bounds, and the three C functions on the process's section, with the
// holder-name buffer rule.
#include "ksnup/api/update_lock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/paths.h"
#include "ksnup/api/api_test_support.h"
#include "host/section_file.h"
#include "host/system_calls.h"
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

enum class Event { kAcquire, kFree, kDetachAfterTaking, kDetachWithoutTaking };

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
      {p, Event::kDetachAfterTaking, -1, ""},
      {p, Event::kDetachWithoutTaking, -1, p},
      {"", Event::kDetachAfterTaking, -1, ""},
      {"", Event::kDetachWithoutTaking, -1, ""},
  };
  for (const std::string& q : others) {
    cases.push_back({q, Event::kAcquire, 0, q});
    cases.push_back({q, Event::kFree, UPRC_NOT_LOCK_HOLDER, q});
    cases.push_back({q, Event::kDetachAfterTaking, -1, q});
    cases.push_back({q, Event::kDetachWithoutTaking, -1, q});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("held by '" + c.holder + "', event " + std::to_string(int(c.event)));
    Block block(c.holder);
    int64_t result = -1;
    switch (c.event) {
      case Event::kAcquire: result = acquireLock(block.get(), p); break;
      case Event::kFree: result = freeLock(block.get(), p); break;
      case Event::kDetachAfterTaking: releaseOnDetach(block.get(), p, true); break;
      case Event::kDetachWithoutTaking: releaseOnDetach(block.get(), p, false); break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(block.text(), c.after);
  }
}

// Who took the lock: only the step that writes this process's path over a
// free lock makes it the taker, and any other text afterwards ends that.
TEST(UpdateLockLogic, OnlyTakingAFreeLockMakesThisProcessItsTaker) {
  const std::string p = kThisPath;
  const std::string q = "/opt/kestrin/bin/other";
  struct Case {
    const char* name;
    bool tookBefore;
    std::string before, after;
    bool tookAfter;
  };
  const Case cases[] = {
      {"takes a free lock", false, "", p, true},
      {"finds it held by its own path", false, p, p, false},
      {"holds it on", true, p, p, true},
      {"frees it", true, p, "", false},
      {"sees it freed by another process of its path", true, "", "", false},
      {"sees it broken and taken by another program", true, q, q, false},
      {"looks at a free lock", false, "", "", false},
      {"meets another program's lock", false, q, q, false},
      {"takes it again after a free", true, "", p, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tookLockAfter(c.tookBefore, c.before, c.after, p), c.tookAfter);
  }
}

TEST(UpdateLockLogic, WithoutABlockWritersGoAheadAndNobodyHoldsIt) {
  EXPECT_EQ(acquireLock(nullptr, kThisPath), 1);
  EXPECT_EQ(freeLock(nullptr, kThisPath), UPRC_NOT_LOCK_HOLDER);
  EXPECT_EQ(lockHolder(nullptr), "");
  releaseOnDetach(nullptr, kThisPath, true);
}

TEST(UpdateLockLogic, AFullBlockWithoutNulIsReadToItsEndAndNoFurther) {
  Block block = Block::unterminated();
  EXPECT_EQ(lockHolder(block.get()).size(), kLockBlockSize);
  const std::string longest(kProgramPathLimit, 'z');
  EXPECT_EQ(acquireLock(block.get(), longest), 0);
  EXPECT_EQ(freeLock(block.get(), longest), UPRC_NOT_LOCK_HOLDER);
  releaseOnDetach(block.get(), longest, true);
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

// The text of a section as another program sees it, and one it writes.
std::string textOf(const host::SectionFile& section) {
  host::SectionFile::ExclusiveScope scope(section);
  char bytes[kLockBlockSize];
  if (section.read(bytes) != host::SectionFile::Io::kDone) return "<unreadable>";
  return std::string(lockHolder(bytes));
}

void put(const host::SectionFile& section, const std::string& text) {
  host::SectionFile::ExclusiveScope scope(section);
  ASSERT_EQ(section.write(0, text.c_str(), text.size() + 1), host::SectionFile::Io::kDone);
}

// The C functions on a section made in a private configuration folder. A
// second open file of the same section plays the other program.
class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attachUpdateLock();
    other = host::SectionFile::open();
    ASSERT_NE(other, nullptr);
  }
  void TearDown() override { detachUpdateLock(); }

  struct State {
    int32_t state;
    std::string reason;
  };
  static State lockState() {
    char reason[1024] = "unset";
    uint32_t required = 0;
    int32_t state = ksnUP_GetLockState(reason, sizeof reason, &required);
    EXPECT_EQ(required, std::strlen(reason) + 1);
    return {state, reason};
  }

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
  EXPECT_EQ(textOf(*other), self);
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_OK);
  EXPECT_EQ(textOf(*other), "");
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
}

TEST_F(ProcessLockTest, RefusesALockHeldByAnotherProgramAndKeepsItOnUnload) {
  put(*other, "/opt/kestrin/bin/other");
  EXPECT_EQ(ksnUP_AcquireLock(), 0);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  EXPECT_EQ(holderName(100).text, "/opt/kestrin/bin/other");
  detachUpdateLock();
  EXPECT_EQ(textOf(*other), "/opt/kestrin/bin/other");
}

TEST_F(ProcessLockTest, UnloadGivesUpALockOfThisPathAndLeavesNoSection) {
  ASSERT_EQ(ksnUP_AcquireLock(), 1);
  detachUpdateLock();
  EXPECT_EQ(textOf(*other), "");
  // Without a section: writers go ahead, nobody holds anything.
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(textOf(*other), "");
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  Holder none = holderName(10);
  EXPECT_EQ(none.code, UPRC_OK);
  EXPECT_EQ(none.required, 1u);
  EXPECT_EQ(none.text, "");
}

// The unload frees only a lock this process took and still sees as taken:
// another process of the same path (played by writing that path into the
// section) may be the one that took it.
TEST_F(ProcessLockTest, UnloadLeavesALockThisProcessDidNotTake) {
  struct Case {
    const char* name;
    void (*steps)(const host::SectionFile& other, const std::string& self);
    std::string after;  // the section's text after the unload
  };
  const Case cases[] = {
      {"taken here", [](const host::SectionFile&, const std::string&) {
         ASSERT_EQ(ksnUP_AcquireLock(), 1);
       }, ""},
      {"found held by this path", [](const host::SectionFile& other, const std::string& self) {
         put(other, self);
         ASSERT_EQ(ksnUP_AcquireLock(), 1);
       }, "self"},
      {"only loaded while another process of this path holds it",
       [](const host::SectionFile& other, const std::string& self) { put(other, self); }, "self"},
      {"taken here, freed and taken anew by another process of this path",
       [](const host::SectionFile& other, const std::string& self) {
         ASSERT_EQ(ksnUP_AcquireLock(), 1);
         put(other, "");
         EXPECT_EQ(holderName(600).text, "");
         put(other, self);
       }, "self"},
      {"taken here after finding it held, once it was freed",
       [](const host::SectionFile& other, const std::string& self) {
         put(other, self);
         ASSERT_EQ(ksnUP_AcquireLock(), 1);
         ASSERT_EQ(ksnUP_FreeLock(), UPRC_OK);
         ASSERT_EQ(ksnUP_AcquireLock(), 1);
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(*other, "");
    attachUpdateLock();
    c.steps(*other, self);
    detachUpdateLock();
    EXPECT_EQ(textOf(*other), c.after == "self" ? self : c.after);
  }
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

// Lines of the message log that contain `part`.
std::size_t logLinesWith(const ksntest::TestEnvironment& env, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : ksntest::readLines(env.messageLogPath()))
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

TEST_F(ProcessLockTest, StateSaysTheWritersAreGuarded) {
  State state = lockState();
  EXPECT_EQ(state.state, KSNUP_LOCK_GUARDED);
  EXPECT_EQ(state.reason, "");
  // Without a buffer only the state comes back.
  EXPECT_EQ(ksnUP_GetLockState(nullptr, 0, nullptr), KSNUP_LOCK_GUARDED);
}

// A section shortened or removed by another program has lost its holder:
// nobody may take the lock (the holder may still be at work), each cause is
// logged once, and breaking the lock mends it.
TEST_F(ProcessLockTest, ADamagedSectionRefusesEveryoneUntilTheLockIsBroken) {
  struct Case {
    const char* name;
    int (*damage)(const char* path);
    const char* reason;
  };
  const Case cases[] = {
      {"shortened", [](const char* path) { return ::truncate(path, 3); }, "shortened"},
      {"removed", [](const char* path) { return ::unlink(path); }, "removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attachUpdateLock();
    ASSERT_EQ(ksnUP_AcquireLock(), 1);
    ASSERT_EQ(c.damage(env.lockPath().c_str()), 0);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ksnUP_AcquireLock(), 0);
      EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
      EXPECT_EQ(holderName(100).text, "");
    }
    State damaged = lockState();
    EXPECT_EQ(damaged.state, KSNUP_LOCK_DAMAGED);
    EXPECT_NE(damaged.reason.find(c.reason), std::string::npos) << damaged.reason;
    EXPECT_EQ(logLinesWith(env, c.reason), 1u);

    EXPECT_EQ(ksnUP_BreakLock(), 1);
    EXPECT_EQ(lockState().state, KSNUP_LOCK_GUARDED);
    EXPECT_EQ(ksnUP_AcquireLock(), 1);
    EXPECT_EQ(holderName(600).text, self);
    ASSERT_EQ(ksnUP_FreeLock(), UPRC_OK);
    detachUpdateLock();
  }
}

TEST_F(ProcessLockTest, BreakingFreesALockHeldByAnotherProgram) {
  put(*other, "/opt/kestrin/bin/killed");
  ASSERT_EQ(ksnUP_AcquireLock(), 0);
  EXPECT_EQ(ksnUP_BreakLock(), 1);
  EXPECT_EQ(textOf(*other), "");
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  detachUpdateLock();
  EXPECT_EQ(ksnUP_BreakLock(), 0);  // no section left to clear
}

// A write into the section that fails never counts as taking or giving the
// lock, and leaves the text as it was: the path goes out before its first
// byte, so a failure half-way leaves the lock reading free.
TEST_F(ProcessLockTest, AWriteThatFailsNeitherTakesNorGivesTheLock) {
  using Pwrite = ssize_t (*)(int, const void*, std::size_t, off_t);
  struct Case {
    const char* name;
    Pwrite pwrite;
    const char* logged;
  };
  const Case cases[] = {
      {"disk full",
       [](int, const void*, std::size_t, off_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       "could not be written: disk full"},
      {"device error at the first byte only",
       [](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
         if (o == 0) {
           errno = EIO;
           return -1;
         }
         return host::realSystemCalls().pwrite(fd, b, n, o);
       },
       "could not be written: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attachUpdateLock();
    {
      host::SystemCallsOverride override;
      override.calls().pwrite = c.pwrite;
      EXPECT_EQ(ksnUP_AcquireLock(), 0);
      EXPECT_EQ(ksnUP_AcquireLock(), 0);
    }
    EXPECT_EQ(textOf(*other), "");
    EXPECT_EQ(logLinesWith(env, c.logged), 1u);

    ASSERT_EQ(ksnUP_AcquireLock(), 1);
    {
      host::SystemCallsOverride override;
      override.calls().pwrite = c.pwrite;
      EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
    }
    EXPECT_EQ(textOf(*other), self);
    EXPECT_EQ(ksnUP_FreeLock(), UPRC_OK);
    detachUpdateLock();
  }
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
  std::filesystem::create_directories(env.configFolder());
  ksntest::writeFile(env.lockFolder(), "not a folder");
  attachUpdateLock();
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_FreeLock(), UPRC_NOT_LOCK_HOLDER);
  detachUpdateLock();
}

}  // namespace
}  // namespace ksnup

namespace ksnup {
namespace {

// A section that cannot be had says so: once in the message log, and through
// the state function, so a tool can show that writers are unguarded.
TEST(UpdateLockUnavailable, IsLoggedOnceAndToldWithItsReason) {
  ksntest::TestEnvironment env;
  std::filesystem::create_directories(env.configFolder());
  ASSERT_EQ(::chown(env.configFolder().c_str(), 12345, 12345), 0);
  attachUpdateLock();
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  EXPECT_EQ(ksnUP_AcquireLock(), 1);
  char reason[600];
  uint32_t required = 0;
  EXPECT_EQ(ksnUP_GetLockState(reason, sizeof reason, &required), KSNUP_LOCK_UNGUARDED);
  const std::string told = reason;
  EXPECT_NE(told.find("not guarded"), std::string::npos) << told;
  EXPECT_NE(told.find("belongs to another user"), std::string::npos) << told;
  EXPECT_NE(told.find(env.lockPath()), std::string::npos) << told;
  EXPECT_EQ(logLinesWith(env, "belongs to another user"), 1u);

  // A short buffer follows the getters' rule.
  char small[8] = "#######";
  EXPECT_EQ(ksnUP_GetLockState(small, sizeof small, &required), KSNUP_LOCK_UNGUARDED);
  EXPECT_EQ(required, told.size() + 1);
  EXPECT_EQ(std::string(small), told.substr(0, 7));
  detachUpdateLock();
}

}  // namespace
}  // namespace ksnup
