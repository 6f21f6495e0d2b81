// Runs by folder: no run mixes folders, the first run of every folder comes
// before the second of any, and a run ends at its length or its weight, so
// large files of one folder are not copied one after another.
#include "update/parallel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

TEST(RunsByFolder, CutsByFolderLengthAndWeightAndTakesTheFoldersInTurn) {
  using Runs = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* what;
    std::vector<std::string> folders;
    std::vector<uint64_t> weights;
    std::size_t longest;
    uint64_t heaviest;
    Runs expected;
  } cases[] = {
      {"one folder, short runs", {"a", "a", "a", "a", "a"}, {1, 1, 1, 1, 1}, 2, 100, {{0, 1}, {2, 3}, {4}}},
      {"folders in turn", {"a", "a", "a", "b", "b", ""}, {1, 1, 1, 1, 1, 1}, 2, 100, {{0, 1}, {3, 4}, {5}, {2}}},
      {"large files each a run", {"", "", "", ""}, {50, 50, 1, 1}, 64, 40, {{0}, {1}, {2, 3}}},
      {"a heavy run ends once it reaches the weight", {"a", "a", "a"}, {30, 30, 30}, 64, 50, {{0, 1}, {2}}},
      {"nothing", {}, {}, 64, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Runs runs = runsByFolder(
        c.folders.size(), [&](std::size_t i) { return std::string_view(c.folders[i]); },
        [&](std::size_t i) { return c.weights[i]; }, c.longest, c.heaviest);
    EXPECT_EQ(runs, c.expected);
  }
}

}  // namespace
}  // namespace update
