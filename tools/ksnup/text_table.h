// Texts and tables for a terminal. Stored texts are bytes that may hold
// control characters or no valid UTF-8 at all; shown raw they could move the
// cursor, change colours or hide what follows. displayText escapes them, and
// the tables align columns by the width a terminal gives each character
// (wcwidth: two for most CJK characters, none for combining marks), not by
// bytes.
#ifndef KSNUP_TOOLS_KSNUP_TEXT_TABLE_H_
#define KSNUP_TOOLS_KSNUP_TEXT_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ksnuptool {

// `text` safe for a terminal: valid UTF-8 passes through except control and
// invisible formatting characters; TAB, LF and CR become \t, \n and \r, other
// control bytes and every byte that is not part of valid UTF-8 become \xNN,
// and C1 controls and invisible formatting characters (bidirectional
// overrides, zero-width spaces, ...) become \u{XXXX}. Backslashes stay as
// they are: paths are full of them.
std::string displayText(std::string_view text);

// The columns a terminal uses for a text made by displayText.
std::size_t displayWidth(std::string_view text);

// A table: a header line and one line per row, columns two spaces apart and
// padded by display width; the last column is not padded, so no line ends in
// blanks. Cells are shown through displayText.
std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

// "label:  value" lines with the values aligned; values through displayText.
std::string renderFields(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_TEXT_TABLE_H_
