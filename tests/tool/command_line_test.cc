// The command word of the ksnup tool, run as a user types it: `ksnup help
// COMMAND` prints what `ksnup COMMAND --help` prints, byte for byte, and a
// command word that is no command is misuse whose message names the nearest
// command, while a word after the command is left to the command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using ksntest::ToolRun;

class CommandLine : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& args) { return ksntest::runTool(env_.root(), args); }
  ksntest::TestEnvironment env_;
};

TEST_F(CommandLine, HelpCommandIsTheCommandsOwnHelp) {
  const std::vector<std::vector<std::string>> commands = {
      {"update"}, {"check"}, {"package", "add"}, {"store", "backup"}, {"log"}, {}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> help = {"help"};
    help.insert(help.end(), command.begin(), command.end());
    std::vector<std::string> flag = command;
    flag.push_back("--help");
    const ToolRun asked = run(help);
    const ToolRun flagged = run(flag);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, flagged.out);
    EXPECT_NE(asked.out.find("Usage: "), std::string::npos) << asked.out;
  }
}

TEST_F(CommandLine, AnUnknownCommandNamesTheNearestOne) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"lst"}, "ksnup: 'lst' is no command; did you mean 'list'? (see ksnup --help)\n"},
      {{"--json", "updte", "1"}, "ksnup: 'updte' is no command; did you mean 'update'? (see ksnup --help)\n"},
      {{"frobnicate"}, "ksnup: 'frobnicate' is no command (see ksnup --help)\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  // After the command, a word is the command's: `show help` is a bad entry number.
  const ToolRun shown = run({"show", "help"});
  EXPECT_EQ(shown.status, 2);
  EXPECT_NE(shown.err.find("not an entry number"), std::string::npos) << shown.err;
}

}  // namespace
