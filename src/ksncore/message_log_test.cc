// The message log line (fields, numbers, escaping) and the product directory,
// both of which live in the state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ksncore/messages.h"
#include "record_test_support.h"
#include "support/test_env.h"

namespace {

using recordtest::isUtcMillis;
using recordtest::splitTabs;

// Drives MessageLog and getProductDirectory through the real file system and checks what ends up
// on disk or on standard error. The log tests write a message, read the file back and, where
// fields matter, cut the lines at TAB with splitTabs. A message passes through RecordLine to
// appendToStateFile, which works out the state folder anew for every record, so changing
// XDG_STATE_HOME redirects the next message. Reports of dropped records are remembered for the
// whole process by path and cause, so a test that expects one needs a path not yet reported.
class MessageLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> logLines() const { return ksntest::readLines(env_.messageLogPath()); }
  ksntest::TestEnvironment env_;
};

TEST_F(MessageLogTest, LinesCarryTimePidProductComponentNumberAndText) {
  MessageLog log("Kestrin", "Update", 0);
  MessageCatalog catalog("KSNUPRES.DLL");
  log.logMessage(catalog, 4250);
  log.logText(ConfigString("The directory \"C:\\a\\b\" could not be created."));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);

  const std::string pid = std::to_string(getpid());
  std::vector<std::string> byNumber = splitTabs(lines[0]);
  ASSERT_EQ(byNumber.size(), 6u) << lines[0];
  EXPECT_TRUE(isUtcMillis(byNumber[0])) << byNumber[0];
  // The time differs on every run, so its shape alone is checked above; the five fields after it
  // are compared exactly.
  EXPECT_EQ(std::vector<std::string>(byNumber.begin() + 1, byNumber.end()),
            (std::vector<std::string>{pid, "Kestrin", "Update", "4250",
                                      catalog.loadText(4250).text}));
  std::vector<std::string> ready = splitTabs(lines[1]);
  ASSERT_EQ(ready.size(), 6u) << lines[1];
  EXPECT_EQ(std::vector<std::string>(ready.begin() + 1, ready.end()),
            (std::vector<std::string>{pid, "Kestrin", "Update", "-",
                                      "The directory \"C:\\a\\b\" could not be created."}));
}

TEST_F(MessageLogTest, LineBreaksAndTabsAreEscapedSoAMessageStaysOneLine) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // The left column holds real control characters: the 9 characters of the first text are logged
  // as 10, its LF having become a backslash and an n.
  const Case cases[] = {
      {"two\nlines", "two\\nlines"},
      {"windows\r\nbreak", "windows\\r\\nbreak"},
      {"a\tb", "a\\tb"},
      {"C:\\new\\table", "C:\\new\\table"},  // a backslash stays as it is
      {"%1 and %2 stay", "%1 and %2 stay"},
      {"", ""},
  };
  MessageLog log("Kestrin", "Update", 0);
  for (const Case& c : cases) log.logText(ConfigString(c.text));
  std::vector<std::string> lines = logLines();
  // Must stop the test on a mismatch, because the loop below uses the line's index to pick its
  // case.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> fields = splitTabs(lines[i]);
    // The empty text counts too: its line ends in a TAB, and splitTabs returns the empty piece
    // after it as the sixth field.
    ASSERT_EQ(fields.size(), 6u) << lines[i];
    EXPECT_EQ(fields[5], cases[i].logged);
  }
}

TEST_F(MessageLogTest, StateFolderIsCreatedPrivateAndAFailingLogIsQuiet) {
  MessageLog("Kestrin", "Update", 0).logText("first");
  struct stat st{};
  ASSERT_EQ(stat(env_.stateFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(logLines().size(), 1u);

  // A file where the state folder belongs: the line is lost, nothing fails.
  const std::string plainFile = env_.root() + "/plain";
  ksntest::writeFile(plainFile, "x");
  // The state folder would now lie below a plain file, so makeFolders fails and the record is
  // dropped before any append.
  setenv("XDG_STATE_HOME", plainFile.c_str(), 1);
  MessageLog("Kestrin", "Update", 0).logText("lost");
  EXPECT_EQ(ksntest::readFile(plainFile), "x");
}

TEST_F(MessageLogTest, ProductDirectoryIsTheStateFolderCutToFit) {
  const std::string folder = env_.stateFolder();
  char buffer[256];
  EXPECT_EQ(getProductDirectory(0, buffer, sizeof buffer), 1);
  EXPECT_EQ(std::string(buffer), folder);

  // Room for 7 characters and the terminating NUL; a cut path still returns 1, so the result does
  // not tell the caller that it was shortened.
  char small[8];
  EXPECT_EQ(getProductDirectory(0, small, sizeof small), 1);
  EXPECT_EQ(std::string(small), folder.substr(0, 7));

  EXPECT_EQ(getProductDirectory(0, nullptr, 256), 0);
  EXPECT_EQ(getProductDirectory(0, buffer, 0), 0);
}

// A log whose place holds something other than a regular file never makes
// a message wait (a FIFO did, for ever) and never writes there; each cause
// is said on standard error once, not once per message.
TEST_F(MessageLogTest, ALogThatIsNoRegularFileDropsTheLineAndSaysSoOnce) {
  const std::string elsewhere = env_.root() + "/elsewhere.log";
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, hence both paths come as
    // arguments. A failed ASSERT inside one leaves the lambda, not the test.
    void (*arrange)(const std::string& log, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"FIFO",
       [](const std::string& l, const std::string&) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); }},
      {"folder",
       [](const std::string& l, const std::string&) { ASSERT_EQ(mkdir(l.c_str(), 0700), 0); }},
      {"symlink",
       [](const std::string& l, const std::string& e) {
         // The target exists and is empty, so a write that followed the link would show in the
         // last check.
         ksntest::writeFile(e, "");
         ASSERT_EQ(symlink(e.c_str(), l.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A state folder per case: each file is reported once in a process.
    const std::string state = env_.root() + "/state-" + c.name;
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::filesystem::create_directories(state + "/kestrin");
    const std::string log = state + "/kestrin/messages.log";
    c.arrange(log, elsewhere);
    testing::internal::CaptureStderr();
    MessageLog("Kestrin", "Update", 0).logText("dropped");
    // A second MessageLog object gets no second report, since the memory of what was said is not
    // kept in the log object.
    MessageLog("Kestrin", "Update", 0).logText("dropped again");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(log), std::string::npos) << said;
    EXPECT_NE(said.find("not a regular file"), std::string::npos) << said;
  }
  EXPECT_EQ(ksntest::readFile(elsewhere), "");
}

// A full disk loses the lines, says "disk full" once, and nothing fails.
TEST_F(MessageLogTest, AFullDiskDropsTheLinesAndSaysSoOnce) {
  ksntest::SmallFileSystem small(env_.root() + "/state", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Made before the space is used up, so that the append is what fails and the cause reported is
  // the full disk, not the folder.
  std::filesystem::create_directories(env_.stateFolder());
  small.fill();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) MessageLog("Kestrin", "Update", 0).logText("lost");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("disk full"), std::string::npos) << said;
  EXPECT_EQ(ksntest::readFile(env_.messageLogPath()), "");
}

}  // namespace
