// The ksnup tool end to end: each command's output and exit status, run as a
// separate process on a private store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

class Tool : public ::testing::Test {
 protected:
  ksntest::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ksntest::binDir() + "/ksnup");
    return ksntest::runProcess(args);
  }
  ksntest::TestEnvironment env_;
};

TEST_F(Tool, StatusNamesWhereThingsLive) {
  ksntest::ProcessResult plain = run({});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_NE(plain.output.find("(free)"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find(env_.storePath()), std::string::npos) << plain.output;

  ksntest::ProcessResult json = run({"--json", "status"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_NE(json.output.find("\"lockHolder\": \"\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"lockSection\": \"" + env_.lockPath() + "\""),
            std::string::npos)
      << json.output;
}

TEST_F(Tool, CreateChangeListAndDeleteAnEntry) {
  ASSERT_EQ(run({"create", "Help files", "\\\\srv\\share\\help", "C:\\Kestrin\\help"}).exitCode, 0);
  ASSERT_EQ(run({"set", "1", "attributes", "0x11d"}).exitCode, 0);
  ASSERT_EQ(run({"add-package", "1", "help.pkg"}).exitCode, 0);
  ASSERT_EQ(run({"add-package", "1", "more.pkg"}).exitCode, 0);
  ASSERT_EQ(run({"remove-package", "1", "help.pkg"}).exitCode, 0);

  ksntest::ProcessResult list = run({"--json", "list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.output,
            "[{\"position\": \"1\", \"number\": \"1\", \"description\": \"Help files\", "
            "\"source\": \"\\\\\\\\srv\\\\share\\\\help\", \"target\": \"C:\\\\Kestrin\\\\help\", "
            "\"attributes\": \"0x11d\", \"callbackDLL\": \"\", \"packageFiles\": \"more.pkg\"}]\n");

  ksntest::ProcessResult show = run({"show", "1"});
  EXPECT_EQ(show.exitCode, 0);
  EXPECT_NE(show.output.find("FileDriven,PkgDriven,SubDirectory,OnePass,Backlevel"),
            std::string::npos)
      << show.output;

  EXPECT_EQ(run({"delete", "1"}).exitCode, 0);
  EXPECT_EQ(run({"--json", "list"}).output, "[]\n");
}

TEST_F(Tool, FailuresAndMisuse) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {{"show", "1"}, 1},                       // no entry: UPRC_ENTRY_NOT_FOUND
      {{"delete", "1"}, 1},
      {{"remove-package", "1", "x"}, 1},
      {{"free-lock"}, 1},                       // nobody holds it: UPRC_NOT_LOCK_HOLDER
      {{"show", "0"}, 2},
      {{"show", "abc"}, 2},
      {{"set", "1", "colour", "red"}, 2},
      {{"create", "only one"}, 2},
      {{"frobnicate"}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args).exitCode, c.exitCode) << c.args[0];
}

}  // namespace
