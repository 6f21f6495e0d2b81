// Printing for the ksnup tool.
#include "tools/ksnup/output.h"

#include <cstdio>

#include "ksnup/ksnup.h"

namespace ksnuptool {

// Gathers named values or table rows in memory and prints them to standard output when the record
// or list is ended, as JSON or as aligned text by the flag given to the constructor. Each field is
// stored in both forms at once, so endObject only picks one. Rows stay plain strings until
// endList, because the column widths depend on all of them. Only beginObject and beginList clear
// what was gathered, so each new record or list has to start with one of them. Failed calls are
// reported apart from this, on standard error.
std::string returnCodeName(uint32_t code) {
  struct Name {
    uint32_t code;
    const char* name;
  };
  static const Name kNames[] = {
      {UPRC_OK, "UPRC_OK"},
      {UPRC_INVALID_HANDLE, "UPRC_INVALID_HANDLE"},
      {UPRC_NOT_ENOUGH_MEMORY, "UPRC_NOT_ENOUGH_MEMORY"},
      {UPRC_BUFFER_OVERFLOW, "UPRC_BUFFER_OVERFLOW"},
      {UPRC_INVALID_POINTER, "UPRC_INVALID_POINTER"},
      {UPRC_ENTRY_NOT_FOUND, "UPRC_ENTRY_NOT_FOUND"},
      {UPRC_INVALID_SEARCH_START, "UPRC_INVALID_SEARCH_START"},
      {UPRC_PACKAGE_NOT_FOUND, "UPRC_PACKAGE_NOT_FOUND"},
      {UPRC_INVALID_ENTRY_INDEX, "UPRC_INVALID_ENTRY_INDEX"},
      {UPRC_NO_FREE_ENTRY, "UPRC_NO_FREE_ENTRY"},
      {UPRC_PACKAGE_LIST_FULL, "UPRC_PACKAGE_LIST_FULL"},
      {UPRC_STRING_TOO_LONG, "UPRC_STRING_TOO_LONG"},
      {UPRC_LOCKED_BY_OTHER, "UPRC_LOCKED_BY_OTHER"},
      {UPRC_NOT_LOCK_HOLDER, "UPRC_NOT_LOCK_HOLDER"},
  };
  for (const Name& n : kNames)
    if (n.code == code) return n.name;
  return std::to_string(code);
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned: as a signed char, 0x80 and above would be negative and fall
  // under the control character test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          // Stored texts are in the narrow code page; bytes pass through.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Output::~Output() { std::fflush(stdout); }

void Output::beginObject() { fields_.clear(); }

void Output::field(const std::string& label, const std::string& key, const std::string& value,
                   const std::string& shown) {
  // An empty shown means "same as the value", so a blank cannot be asked for in place of a value.
  fields_.push_back({label, key, jsonString(value), shown.empty() ? value : shown});
}

void Output::numberField(const std::string& label, const std::string& key, uint64_t value,
                         const std::string& shown) {
  std::string text = std::to_string(value);
  // The digits go into the JSON form without quotes, which makes it a number there.
  fields_.push_back({label, key, text, shown.empty() ? text : shown});
}

void Output::listField(const std::string& label, const std::string& key,
                       const std::vector<std::string>& values) {
  std::string json = "[", shown;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values a and b give ["a", "b"] for JSON and a, b for people.
    json += (i ? ", " : "") + jsonString(values[i]);
    shown += (i ? ", " : "") + values[i];
  }
  fields_.push_back({label, key, json + "]", values.empty() ? "(none)" : shown});
}

void Output::endObject() {
  if (json_) {
    std::printf("{");
    for (std::size_t i = 0; i < fields_.size(); ++i)
      std::printf("%s%s: %s", i ? ", " : "", jsonString(fields_[i].key).c_str(),
                  fields_[i].json.c_str());
    std::printf("}\n");
    return;
  }
  // The colon counts towards the padding: with labels Name and Version the width is 7, both are
  // padded to 8, and the values start after two more blanks.
  std::size_t width = 0;
  for (const Field& f : fields_) width = f.label.size() > width ? f.label.size() : width;
  for (const Field& f : fields_)
    std::printf("%-*s  %s\n", static_cast<int>(width + 1), (f.label + ":").c_str(), f.shown.c_str());
}

void Output::beginList(std::vector<std::pair<std::string, std::string>> columns) {
  columns_ = std::move(columns);
  rows_.clear();
  inList_ = true;
}

// A row may be shorter than the columns: JSON then leaves out the missing keys, while the table
// shows blanks. Cells beyond the last column are ignored.
void Output::row(const std::vector<std::string>& values) { rows_.push_back(values); }

void Output::endList() {
  inList_ = false;
  if (json_) {
    std::printf("[");
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::printf("%s{", r ? ",\n " : "");
      for (std::size_t c = 0; c < columns_.size() && c < rows_[r].size(); ++c)
        std::printf("%s%s: %s", c ? ", " : "", jsonString(columns_[c].second).c_str(),
                    jsonString(rows_[r][c]).c_str());
      std::printf("}");
    }
    std::printf("]\n");
    return;
  }
  if (rows_.empty()) {
    std::printf("(no entries)\n");
    return;
  }
  std::vector<std::size_t> widths(columns_.size());
  // Each width starts at the header's size, so a column of short cells still fits its title.
  for (std::size_t c = 0; c < columns_.size(); ++c) widths[c] = columns_[c].first.size();
  for (const auto& r : rows_)
    for (std::size_t c = 0; c < columns_.size() && c < r.size(); ++c)
      widths[c] = r[c].size() > widths[c] ? r[c].size() : widths[c];
  // Takes a function from column number to text, so the header and the rows share one layout.
  auto print = [&](auto cell) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      // The last column is not padded, so no line ends in blanks.
      if (c + 1 < columns_.size())
        std::printf("%-*s  ", static_cast<int>(widths[c]), cell(c).c_str());
      else
        std::printf("%s", cell(c).c_str());
    }
    std::printf("\n");
  };
  print([&](std::size_t c) { return columns_[c].first; });
  for (const auto& r : rows_) print([&](std::size_t c) { return c < r.size() ? r[c] : std::string(); });
}

int Output::result(uint32_t code) {
  if (code == UPRC_OK) return 0;
  // The number follows the name, so a code without a name shows its number twice.
  std::fprintf(stderr, "ksnup: %s (%u)\n", returnCodeName(code).c_str(), code);
  return 1;
}

}  // namespace ksnuptool
