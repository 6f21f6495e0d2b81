// Escaping the fields of record files (record_text.h).
#include "fs/record_text.h"

namespace ksnfs {

// Turns one field into text that can stand between tabs on a line, and back again. A line must go
// through splitFields before unescapeField, since unescaping first would bring back tabs that look
// like separators.
std::string escapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> unescapeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Two characters must follow the '%': in "a%2", i is 1 and i + 2 reaches the size 3, so it is
    // refused.
    if (i + 2 >= field.size()) return std::nullopt;
    const std::string_view code = field.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "09") out += '\t';
    else if (code == "0A") out += '\n';
    else if (code == "0D") out += '\r';
    else return std::nullopt;
    // Steps past the code, so "%2509" gives "%09" and is not decoded twice.
    i += 2;
  }
  return out;
}

// An empty line gives one empty field. The views point into the characters of `line`, which must
// outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string_view::npos ? line.npos : tab - pos));
    if (tab == std::string_view::npos) return fields;
    pos = tab + 1;
  }
}

}  // namespace ksnfs
