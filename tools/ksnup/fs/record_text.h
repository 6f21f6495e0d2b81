// The escaping rule of the update program's record files (journals, the
// record of placed files): fields are separated by tabs and records by line
// feeds, so a tab, line feed, carriage return or '%' inside a field is
// written as %09, %0A, %0D or %25, and nothing else is escaped.
#ifndef KSNUP_TOOLS_FS_RECORD_TEXT_H_
#define KSNUP_TOOLS_FS_RECORD_TEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ksnfs {

std::string escapeField(std::string_view field);
// Nothing for a '%' that begins no escape of the four.
std::optional<std::string> unescapeField(std::string_view field);
// The tab-separated fields of one line, still escaped.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_RECORD_TEXT_H_
