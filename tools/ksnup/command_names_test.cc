// The command word's rewriting and the nearest-command suggestion.
#include "command_names.h"

#include <gtest/gtest.h>

namespace ksnuptool {
namespace {

using Args = std::vector<std::string>;

TEST(CommandNames, HelpBecomesTheCommandsOwnHelp) {
  const struct {
    Args in;
    Args out;
  } cases[] = {
      {{"ksnup", "help", "update"}, {"ksnup", "update", "--help"}},
      {{"ksnup", "--json", "help", "package", "add"}, {"ksnup", "--json", "package", "add", "--help"}},
      {{"ksnup", "help"}, {"ksnup", "--help"}},
      {{"ksnup", "show", "help"}, {"ksnup", "show", "help"}},  // an argument, not the command
      {{"ksnup", "--version", "help"}, {"ksnup", "--version", "help"}},
      {{"ksnup"}, {"ksnup"}},
  };
  // Labels a failure with the last input argument, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(withHelpRewritten(c.in), c.out) << c.in.back();
}

TEST(CommandNames, SuggestsOnlyANearName) {
  // "stat" and "veri" are answered by the unique-start rule alone: status and verify are both 2
  // edits away, while a four-letter word allows 1. Adding a name that begins with either word
  // would therefore change those results. "updaet" tests the limit itself, as its swapped letters
  // count as 2 edits and six letters allow 2.
  const Args names = {"list", "show", "lock", "log", "update", "rollback", "verify", "store", "status"};
  const struct {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"lst", "list"},        {"updaet", "update"}, {"rollbak", "rollback"}, {"veri", "verify"},
      {"stat", "status"},     {"xyzzy", ""},        {"delete-all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestName(c.word, names), c.nearest) << c.word;
}

}  // namespace
}  // namespace ksnuptool
