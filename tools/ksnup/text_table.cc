// Escaping for the terminal and width-aligned tables (see text_table.h).
//
// Widths come from wcwidth in a UTF-8 locale of the tool's own (newlocale,
// used only around the width question), so neither the user's locale nor the
// library's code page decides how a UTF-8 text is measured.
#include "text_table.h"

#include <locale.h>
#include <wchar.h>

#include <cstdint>
#include <cstdio>

#include "utf8.h"

namespace ksnuptool {
namespace {

// The terminal width of a code point, or -1 when it does not print.
int codePointWidth(uint32_t codePoint) {
  if (codePoint < 0x80) return (codePoint >= 0x20 && codePoint < 0x7F) ? 1 : -1;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 1;  // no UTF-8 locale: count one column
  const locale_t previous = uselocale(utf8);
  const int width = wcwidth(static_cast<wchar_t>(codePoint));
  uselocale(previous);
  return width;
}

// Characters that print nothing yet change what a reader sees around them.
bool isInvisibleFormat(uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || c == 0x061C || c == 0x00AD;
}

void appendByteEscape(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

std::string pad(const std::string& text, std::size_t width) {
  std::size_t shown = displayWidth(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

}  // namespace

std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    uint32_t codePoint = 0;
    const std::size_t length = decodeUtf8(text, i, &codePoint);
    if (length == 0) {
      appendByteEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint == '\n') {
      out += "\\n";
    } else if (codePoint == '\r') {
      out += "\\r";
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
      appendByteEscape(out, static_cast<unsigned char>(codePoint));
    } else if (codePoint >= 0x80 && (codePoint < 0xA0 || isInvisibleFormat(codePoint) ||
                                     codePointWidth(codePoint) < 0)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    uint32_t codePoint = 0;
    std::size_t length = decodeUtf8(text, i, &codePoint);
    if (length == 0) length = 1, codePoint = '?';
    const int w = codePointWidth(codePoint);
    if (w > 0) width += static_cast<std::size_t>(w);
    i += length;
  }
  return width;
}

std::string renderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows.size() + 1);
  shown.push_back(headers);
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < headers.size(); ++c)
      cells.push_back(c < row.size() ? displayText(row[c]) : std::string());
    shown.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths(headers.size(), 0);
  for (const auto& line : shown)
    for (std::size_t c = 0; c < line.size(); ++c)
      if (displayWidth(line[c]) > widths[c]) widths[c] = displayWidth(line[c]);
  std::string out;
  for (const auto& line : shown) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c)
      text += c + 1 < line.size() ? pad(line[c], widths[c]) + "  " : line[c];
    // An empty last cell would leave the padding of the one before it.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  }
  return out;
}

std::string renderFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t width = 0;
  for (const auto& field : fields)
    if (displayWidth(field.first) + 1 > width) width = displayWidth(field.first) + 1;
  std::string out;
  for (const auto& [label, value] : fields) {
    std::string line = pad(label + ":", width) + "  " + displayText(value);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace ksnuptool
