// The command word of a ksnup command line (see command_names.h).
#include "command_names.h"

#include <algorithm>

namespace ksnuptool {
namespace {

// The options of the tool itself that may stand before the command word;
// none of them takes a value.
bool isToolOption(const std::string& arg) { return arg == "--json"; }

// Works on one row: after pass i, row[j] is the distance between the first i letters of a and the
// first j letters of b.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the upper-left value of the previous row, which the write to row[j - 1] would
    // otherwise have destroyed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::size_t commandPosition(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (isToolOption(args[i])) continue;
    // Any other option or an empty word ahead of the command gives 0, so `--version help` is left
    // as it is.
    return args[i].empty() || args[i][0] == '-' ? 0 : i;
  }
  return 0;
}

std::vector<std::string> withHelpRewritten(std::vector<std::string> args) {
  const std::size_t at = commandPosition(args);
  if (at == 0 || args[at] != "help") return args;
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
  args.push_back("--help");
  return args;
}

std::string nearestName(const std::string& word, const std::vector<std::string>& names) {
  std::string prefixed;
  int starts = 0;
  for (const std::string& name : names) {
    if (!word.empty() && name.compare(0, word.size(), word) == 0) {
      prefixed = name;
      ++starts;
    }
  }
  // With two or more matching starts the distance decides: "lo" begins lock and log, and log wins
  // at distance 1.
  if (starts == 1) return prefixed;
  std::string best;
  // An exclusive limit: "updaet" has 6 letters, so 3, and update at distance 2 passes.
  std::size_t bestDistance = std::max<std::size_t>(1, word.size() / 3) + 1;
  for (const std::string& name : names) {
    const std::size_t d = editDistance(word, name);
    // On a tie the earlier name in the list stays.
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace ksnuptool
