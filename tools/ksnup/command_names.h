// The command word of a ksnup command line, before CLI11 sees it: `ksnup help
// COMMAND ...` becomes `ksnup COMMAND ... --help`, and an unknown command
// word is answered with the nearest command's name.
#ifndef KSNUP_TOOLS_KSNUP_COMMAND_NAMES_H_
#define KSNUP_TOOLS_KSNUP_COMMAND_NAMES_H_

#include <string>
#include <vector>

namespace ksnuptool {

// The position of the command word in `args` (args[0] is the program), or
// 0 when there is none; only the tool's own options may come before it.
std::size_t commandPosition(const std::vector<std::string>& args);

// `args` with `help WORDS...` turned into `WORDS... --help`; unchanged when
// the command is not help.
std::vector<std::string> withHelpRewritten(std::vector<std::string> args);

// The name in `names` nearest to `word` by edit distance, when it is near
// enough to be a slip (at most a third of the word's letters, and at least
// one); empty otherwise. A word that is the start of exactly one name gives
// that name.
std::string nearestName(const std::string& word, const std::vector<std::string>& names);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_COMMAND_NAMES_H_
