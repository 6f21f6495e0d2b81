// The call frame: the order of the common checks, the getters' output rule,
// the trace records and the exception boundary.
#include "ksnup/api/call_frame.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ksnup {
namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
  return out;
}

struct CopyCase {
  const char* value;
  uint32_t bufferLength;
  const char* expectedBuffer;  // null: the buffer stays untouched
  uint32_t expectedRequired;
  uint32_t expectedCode;
};

TEST(CopyOut, FollowsTheBufferRule) {
  const CopyCase cases[] = {
      {"abcd", 5, "abcd", 5, UPRC_OK},
      {"abcd", 6, "abcd", 5, UPRC_OK},
      {"abcd", 4, "abc", 5, UPRC_BUFFER_OVERFLOW},
      {"abcd", 1, "", 5, UPRC_BUFFER_OVERFLOW},
      {"abcd", 0, nullptr, 5, UPRC_BUFFER_OVERFLOW},
      {"", 1, "", 1, UPRC_OK},
      {"", 0, nullptr, 1, UPRC_BUFFER_OVERFLOW},
  };
  for (const CopyCase& c : cases) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t required = 0;
    EXPECT_EQ(copyOut(c.value, buffer, c.bufferLength, &required), c.expectedCode)
        << c.value << "/" << c.bufferLength;
    EXPECT_EQ(required, c.expectedRequired);
    if (c.expectedBuffer == nullptr) {
      EXPECT_EQ(buffer[0], 'x') << "buffer of length 0 was written";
    } else {
      EXPECT_STREQ(buffer, c.expectedBuffer);
      EXPECT_EQ(buffer[std::strlen(c.expectedBuffer) + 1], 'x') << "wrote past the NUL";
    }
  }
}

TEST(Checks, FirstFailureDecides) {
  ksntest::TestEnvironment env;
  const std::string text256(256, 'a');
  const std::string text257(257, 'a');
  PiUpEntry* entry = nullptr;
  // Null pointer before a long text; the long text is never measured when a
  // pointer failed, so a null text cannot be read.
  EXPECT_EQ(Checks().pointers({text257.c_str(), nullptr}).lengths({text257.c_str()}).code(),
            UPRC_INVALID_POINTER);
  EXPECT_EQ(Checks().pointers({nullptr}).lengths({nullptr}).code(), UPRC_INVALID_POINTER);
  EXPECT_EQ(Checks().lengths({text256.c_str(), ""}).code(), UPRC_OK);
  EXPECT_EQ(Checks().lengths({text256.c_str(), text257.c_str()}).code(), UPRC_STRING_TOO_LONG);
  // Handle 0 is never valid, and a bad handle wins over a null pointer.
  EXPECT_EQ(Checks().handle(0, &entry).pointers({nullptr}).code(), UPRC_INVALID_HANDLE);
  EXPECT_EQ(Checks().handle(0xFFFFFFFFu, &entry).code(), UPRC_INVALID_HANDLE);
  EXPECT_EQ(Checks().require(false, UPRC_INVALID_SEARCH_START).require(false, 1).code(),
            UPRC_INVALID_SEARCH_START);
}

TEST(CallFrame, ExceptionsBecomeOutOfMemoryAndAnyButAnAllocationFailureIsLogged) {
  ksntest::TestEnvironment env;
  EXPECT_EQ(framedCall(kTraceFindEntry, StoreAccess::kRead,
                       []() -> uint32_t { throw std::bad_alloc(); }),
            UPRC_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ksntest::readFile(env.messageLogPath()).find("failed"), std::string::npos)
      << "memory that ran out is no fault to find";
  EXPECT_EQ(framedCall(kTraceFindEntry, StoreAccess::kWrite,
                       []() -> uint32_t { throw std::runtime_error("the map lost its root"); }),
            UPRC_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(framedCall(kTraceFindEntry, StoreAccess::kNone, []() -> uint32_t { throw 7; }),
            UPRC_NOT_ENOUGH_MEMORY);
  const std::string log = ksntest::readFile(env.messageLogPath());
  EXPECT_NE(log.find("a call of the C interface failed: the map lost its root"), std::string::npos) << log;
  EXPECT_NE(log.find("an exception of an unknown type"), std::string::npos) << log;
  EXPECT_EQ(framedCall(kTraceFindEntry, StoreAccess::kNone, [] { return UPRC_ENTRY_NOT_FOUND; }),
            UPRC_ENTRY_NOT_FOUND);
}

// A call whose kept values turn out to be of an older state than the store
// shows when it must read past the cache runs again on the store alone, so
// that everything it returns and writes comes from one state.
TEST(CallFrame, AWorkThatSawTwoStatesRunsAgainOnTheStoreAlone) {
  ksntest::TestEnvironment env;
  ksntest::EnvironmentSetting cacheOn("KSN_STORE_CACHE", "1");
  const PiBbIdentifierBasedKeyWord keyword("Update entries", "Update", ">>CURUSER", 3, 0);
  auto get = [&](const char* key) { return keyword.getAttributeValue(key, "absent", 0).text; };
  for (StoreAccess access : {StoreAccess::kRead, StoreAccess::kWrite}) {
    SCOPED_TRACE(access == StoreAccess::kRead ? "read" : "write");
    ASSERT_EQ(keyword.setAttributeValue("A", "old"), 1);
    ASSERT_EQ(keyword.setAttributeValue("B", "old"), 1);
    ASSERT_EQ(get("A"), "old");  // kept from here on
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(env.storePath().c_str(), &other), SQLITE_OK);
    int runs = 0;
    std::string a, b;
    const uint32_t code = framedCall(kTraceGetDescription, access, [&] {
      ++runs;
      a = get("A");
      if (runs == 1) {
        // Another program commits between two reads of the first run.
        EXPECT_EQ(sqlite3_exec(other,
                               "UPDATE config_values SET value = 'new' WHERE key IN ('A', 'B')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
      }
      if (access == StoreAccess::kWrite) keyword.setAttributeValue("C", ConfigString(a + "+"));
      b = get("B");
      return UPRC_OK;
    });
    sqlite3_close(other);
    EXPECT_EQ(code, UPRC_OK);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(a, "new");
    EXPECT_EQ(b, "new");
    if (access == StoreAccess::kWrite) {
      EXPECT_EQ(get("C"), "new+");
    }
  }
}

class CallFrameTrace : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
  std::string tracePath_ = env_.root() + "/trace.txt";
};

TEST_F(CallFrameTrace, WritesEntryAndExitWithTheCodeText) {
  setenv("KSN_TRACE", tracePath_.c_str(), 1);
  framedCall(kTraceGetEntryHandle, StoreAccess::kNone, [] { return UPRC_INVALID_POINTER; });
  std::vector<std::string> lines = ksntest::readLines(tracePath_);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> entry = fields(lines[0]);
  std::vector<std::string> exit = fields(lines[1]);
  ASSERT_EQ(entry.size(), 7u);
  EXPECT_EQ(entry[3], "Kestrin");
  EXPECT_EQ(entry[4], "Update");
  EXPECT_EQ(entry[5], "entry");
  EXPECT_EQ(entry[6], "5");
  ASSERT_EQ(exit.size(), 9u);
  EXPECT_EQ(exit[5], "exit");
  EXPECT_EQ(exit[6], "5");
  EXPECT_EQ(exit[7], "4014");
  EXPECT_EQ(exit[8], "5");  // the text's length counting its NUL
}

TEST_F(CallFrameTrace, OffWritesNothingAndSwitchingOnMidCallGivesOnlyTheExit) {
  framedCall(kTraceGetDescription, StoreAccess::kNone, [] { return UPRC_OK; });
  EXPECT_TRUE(ksntest::readFile(tracePath_).empty());

  framedCall(kTraceGetDescription, StoreAccess::kNone, [this] {
    setenv("KSN_TRACE", tracePath_.c_str(), 1);
    return UPRC_OK;
  });
  std::vector<std::string> lines = ksntest::readLines(tracePath_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fields(lines[0])[5], "exit");
  EXPECT_EQ(fields(lines[0])[7], "0");
  EXPECT_EQ(fields(lines[0])[8], "2");
}

}  // namespace
}  // namespace ksnup
