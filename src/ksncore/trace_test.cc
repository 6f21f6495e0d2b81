// The call trace: the KSN_TRACE switch, read afresh on every question, where
// records go, and the form of a record line.
#include "ksncore/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "record_test_support.h"
#include "support/test_env.h"

namespace {

using recordtest::isUtcMillis;
using recordtest::splitTabs;

class TraceTest : public ::testing::Test {
 protected:
  std::string stateTrace() const { return env_.stateFolder() + "/trace.log"; }
  ksntest::TestEnvironment env_;
};

TEST_F(TraceTest, SwitchValuesDecideWhetherAndWhereRecordsGo) {
  const std::string ownFile = env_.root() + "/own.trace";
  struct Case {
    const char* value;  // null: unset
    int32_t active;
    std::string file;   // where a record lands, empty: nowhere
  };
  const Case cases[] = {
      {nullptr, 0, ""},
      {"", 0, ""},
      {"0", 0, ""},
      {"1", 1, stateTrace()},
      {ownFile.c_str(), 1, ownFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ksntest::removeTree(stateTrace());
    ksntest::removeTree(ownFile);
    if (c.value) setenv("KSN_TRACE", c.value, 1); else unsetenv("KSN_TRACE");
    EXPECT_EQ(ApiTrace::isTraceActive(), c.active);
    ApiTrace("Kestrin", "Update").logEntry(4);
    EXPECT_EQ(ksntest::readLines(stateTrace()).size(), c.file == stateTrace() ? 1u : 0u);
    EXPECT_EQ(ksntest::readLines(ownFile).size(), c.file == ownFile ? 1u : 0u);
  }
}

TEST_F(TraceTest, SwitchIsReadAgainOnEveryCall) {
  ApiTrace record("Kestrin", "Update");
  EXPECT_EQ(ApiTrace::isTraceActive(), 0);
  setenv("KSN_TRACE", "1", 1);
  EXPECT_EQ(ApiTrace::isTraceActive(), 1);
  record.logEntry(1);
  unsetenv("KSN_TRACE");
  EXPECT_EQ(ApiTrace::isTraceActive(), 0);
  record.logExit(1, "0", 2);  // written by an object made while tracing was on: still dropped
  setenv("KSN_TRACE", "1", 1);
  record.logExit(2, "0", 2);
  std::vector<std::string> lines = ksntest::readLines(stateTrace());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(splitTabs(lines[0])[6], "1");
  EXPECT_EQ(splitTabs(lines[1])[6], "2");
}

TEST_F(TraceTest, RecordsAreTabSeparatedLinesWithTimePidThreadAndCall) {
  setenv("KSN_TRACE", "1", 1);
  ApiTrace record("Kestrin", "Update");
  record.logEntry(17);
  record.logExit(17, "1507", 5);
  std::vector<std::string> lines = ksntest::readLines(stateTrace());
  ASSERT_EQ(lines.size(), 2u);

  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  std::vector<std::string> entry = splitTabs(lines[0]);
  ASSERT_EQ(entry.size(), 7u) << lines[0];
  EXPECT_TRUE(isUtcMillis(entry[0])) << entry[0];
  EXPECT_EQ(std::vector<std::string>(entry.begin() + 1, entry.end()),
            (std::vector<std::string>{pid, tid, "Kestrin", "Update", "entry", "17"}));
  std::vector<std::string> exit = splitTabs(lines[1]);
  ASSERT_EQ(exit.size(), 9u) << lines[1];
  EXPECT_TRUE(isUtcMillis(exit[0])) << exit[0];
  EXPECT_EQ(std::vector<std::string>(exit.begin() + 1, exit.end()),
            (std::vector<std::string>{pid, tid, "Kestrin", "Update", "exit", "17", "1507", "5"}));
}

TEST_F(TraceTest, ExitTextIsTheLengthLessItsNulAndNeverReadPastItsEnd) {
  setenv("KSN_TRACE", "1", 1);
  struct Case {
    const char* text;
    uint32_t length;
    const char* shown;
  };
  const Case cases[] = {
      {"1234", 5, "1234"},
      {"1234", 3, "12"},      // the length given rules
      {"12", 40, "12"},       // a text shorter than claimed ends at its NUL
      {"0", 0, ""},
      {nullptr, 4, ""},
      {"a\tb\nc", 6, "a\\tb\\nc"},  // one record stays one line
  };
  ApiTrace record("Kestrin", "Update");
  for (const Case& c : cases) record.logExit(3, c.text, c.length);
  std::vector<std::string> lines = ksntest::readLines(stateTrace());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> fields = splitTabs(lines[i]);
    ASSERT_EQ(fields.size(), 9u) << lines[i];
    EXPECT_EQ(fields[7], cases[i].shown);
    EXPECT_EQ(fields[8], std::to_string(cases[i].length));
  }
}

TEST_F(TraceTest, StateFolderIsCreatedPrivate) {
  setenv("KSN_TRACE", "1", 1);
  ApiTrace("Kestrin", "Update").logEntry(0);
  struct stat st{};
  ASSERT_EQ(stat(env_.stateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TraceTest, UnwritableDestinationLosesTheRecordQuietly) {
  const std::string plainFile = env_.root() + "/plain";
  ksntest::writeFile(plainFile, "x");
  const std::string below = plainFile + "/trace.log";
  for (const std::string& value : {env_.root(), below}) {  // a folder; a path through a file
    setenv("KSN_TRACE", value.c_str(), 1);
    ApiTrace record("Kestrin", "Update");
    record.logEntry(5);
    record.logExit(5, "0", 2);
  }
  // The state folder's place taken by a file: the "1" destination fails too.
  setenv("XDG_STATE_HOME", plainFile.c_str(), 1);
  setenv("KSN_TRACE", "1", 1);
  ApiTrace("Kestrin", "Update").logEntry(5);
  EXPECT_EQ(ksntest::readFile(plainFile), "x");
}

// A trace file named by KSN_TRACE that is a FIFO or a folder: the record
// is dropped at once (a FIFO used to hang every traced call) and standard
// error says so once for each file.
TEST_F(TraceTest, ATraceFileThatIsNoRegularFileDropsRecordsWithoutWaiting) {
  const std::string fifo = env_.root() + "/trace.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& value : {fifo, env_.root()}) {
    SCOPED_TRACE(value);
    setenv("KSN_TRACE", value.c_str(), 1);
    testing::internal::CaptureStderr();
    ApiTrace record("Kestrin", "Update");
    record.logEntry(5);
    record.logExit(5, "0", 2);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(value), std::string::npos) << said;
  }
}

// Records of several threads and processes share one file without mixing:
// every line is whole and the count is exact.
TEST_F(TraceTest, ConcurrentWritersNeverInterleaveLines) {
  setenv("KSN_TRACE", "1", 1);
  constexpr int kRecords = 200;
  const std::string longText(3000, 'x');  // lines beyond a pipe's atomic size
  auto writeMany = [&] {
    ApiTrace record("Kestrin", "Update");
    for (int i = 0; i < kRecords; ++i)
      record.logExit(9, longText.c_str(), static_cast<uint32_t>(longText.size() + 1));
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      writeMany();
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(writeMany);
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = ksntest::readLines(stateTrace());
  EXPECT_EQ(lines.size(), 5u * kRecords);
  for (const std::string& line : lines) {
    std::vector<std::string> fields = splitTabs(line);
    ASSERT_EQ(fields.size(), 9u);
    ASSERT_EQ(fields[7], longText);
  }
}

}  // namespace
