// Values written by one process are read by another: the peer program
// (tests/entry/entry_peer.cc) works on the same per-user store as the test.
#include <gtest/gtest.h>

#include <string>

#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

// Runs the peer once with the whole command text and returns its output split at newlines. Empty
// lines are kept as empty strings; text after the last newline is dropped. A bad exit code fails
// the test but still returns the lines.
std::vector<std::string> askPeer(const std::string& commands) {
  ksntest::ProcessResult result = ksntest::runProcess({ksntest::binDir() + "/entry_peer"}, commands);
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = result.output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(result.output.substr(start, end - start));
  }
  return lines;
}

class CrossProcessTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
};

TEST_F(CrossProcessTest, WhatThePeerSavesIsLoadedHere) {
  // Five commands, one per newline, with tabs between fields; the save command runs across two
  // literals.
  const std::vector<std::string> answers = askPeer(
      "save\t5\tKSN_IN_USE\tProduct files\t\\\\server\\share\\src\tC:\\Program Files\\Target\t"
      "1700000000\tcb.dll\t0x10d\n"
      "add\t5\tfirst.pkg\n"
      "add\t5\tsecond.pkg\n"
      "add\t5\tthird.pkg\n"
      "remove\t5\tsecond.pkg\n");
  EXPECT_EQ(answers, (std::vector<std::string>{"0", "0", "0", "0", "0"}));

  PiUpEntry entry;
  EXPECT_EQ(entry.loadAll(5), 0);
  EXPECT_EQ(entry.getStatus().text, "KSN_IN_USE");
  EXPECT_EQ(entry.getDescription().text, "Product files");
  EXPECT_EQ(entry.getSource().text, "\\\\server\\share\\src");
  EXPECT_EQ(entry.getTarget().text, "C:\\Program Files\\Target");
  EXPECT_EQ(entry.getTime().text, "1700000000");
  EXPECT_EQ(entry.getCallbackDLL().text, "cb.dll");
  // 0x10D is 0x100 + 0x008 + 0x004 + 0x001, so OnePass is the one flag left clear.
  EXPECT_EQ(entry.readAttributes(5), 0x10Du);
  EXPECT_EQ(entry.readPackageFile(1, 5).text, "first.pkg");
  // Removing the second file moved the third down to number 2, leaving no gap that would hide it.
  EXPECT_EQ(entry.readPackageFile(2, 5).text, "third.pkg");
  EXPECT_EQ(entry.readPackageFile(3, 5).text, "KSN_NOT_FOUND");
}

TEST_F(CrossProcessTest, WhatIsWrittenHereIsSeenByThePeer) {
  PiUpEntry entry;
  entry.writeStatus(inUseText, 7);
  entry.writeDescription(ConfigString("written here"), 7);
  entry.writeAttributes(0x101, 7);
  entry.addPackageFile("a.pkg", 7);
  entry.addPackageFile("b.pkg", 7);
  entry.writeStatus(inUseText, 8);
  entry.addPackageFile("other.pkg", 8);

  std::vector<std::string> answers = askPeer("load\t7\npackages\t7\nreset\t8\npackages\t8\n");
  // Stops the test here, because the lines below index the answers.
  ASSERT_EQ(answers.size(), 4u);
  // Source, target, time and callback were not written, so they come back as the marker.
  EXPECT_EQ(answers[0],
            "KSN_IN_USE\twritten here\tKSN_NOT_FOUND\tKSN_NOT_FOUND\tKSN_NOT_FOUND\tKSN_NOT_FOUND\t"
            "0x101");
  EXPECT_EQ(answers[1], "a.pkg\tb.pkg");
  EXPECT_EQ(answers[2], "done");
  // An entry without packages answers with an empty line.
  EXPECT_EQ(answers[3], "");

  // And the peer's reset is seen here.
  EXPECT_EQ(entry.readStatus(8).text, "KSN_AVAILABLE");
  // The same object sees the reset because its readers go to the store on each call.
  EXPECT_EQ(entry.readPackageFile(1, 8).text, "KSN_NOT_FOUND");
  EXPECT_EQ(entry.readAttributes(8), 0x001u);
}

}  // namespace
