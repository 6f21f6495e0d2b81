// MessageCatalog: the numbered texts of a message resource.
//
// The texts of "KSNUPRES.DLL" are built into the library (messages/
// ksnupres.txt) and parsed once, on first use, into a table sorted by
// number that every catalog shares. KSN_MESSAGE_CATALOG names a file of the
// same format that is read at each construction instead, so a test can give
// texts of its own without rebuilding. Only a regular file of at most 1 MiB
// is read, without blocking on its open; anything else (a folder, a FIFO,
// /dev/zero, a file too large) leaves the built-in texts in place, and
// standard error says so once per process for each reason.
//
// No message function lets an exception out: without memory a catalog has
// no texts, and a text that cannot be made is empty.
//
// Format: one text per line, "NUMBER<TAB>TEXT"; the text runs to the end of
// the line (a CR before the LF is dropped) and is taken as it stands, "%1"
// and "%2" included. Lines starting with '#', empty lines and lines that do
// not begin with a number and a TAB are skipped. When a number occurs twice
// the later line holds.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/file_io.h"
#include "ksncore/builtin_catalog.h"
#include "ksncore/messages.h"
#include "ksncore/record_line.h"

namespace ksncore {

struct MessageTexts {
  // Sorted by number, each number once.
  std::vector<std::pair<int32_t, std::string>> entries;

  const std::string* find(int32_t number) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), number,
                               [](const auto& entry, int32_t n) { return entry.first < n; });
    return (it != entries.end() && it->first == number) ? &it->second : nullptr;
  }
};

}  // namespace ksncore

namespace {

constexpr const char* kBuiltinLibrary = "KSNUPRES.DLL";

// The largest catalog read: the built-in one is a few kilobytes.
constexpr std::size_t kCatalogLimit = std::size_t{1} << 20;

// The number at the start of a line: optional '-', decimal digits, within
// 32 bits, directly followed by a TAB.
bool parseNumber(std::string_view line, int32_t* number, std::size_t* tab) {
  std::size_t at = (!line.empty() && line[0] == '-') ? 1 : 0;
  std::size_t digits = at;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == at || digits >= line.size() || line[digits] != '\t' || digits - at > 10)
    return false;
  long long value = std::strtoll(std::string(line.substr(0, digits)).c_str(), nullptr, 10);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *number = static_cast<int32_t>(value);
  *tab = digits;
  return true;
}

bool sameLibraryName(std::string_view a, std::string_view b) {
  // Library names compare as the platform's file names do: case aside.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::shared_ptr<const ksncore::MessageTexts> parseCatalog(std::string_view text) {
  auto texts = std::make_shared<ksncore::MessageTexts>();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    int32_t number = 0;
    std::size_t tab = 0;
    if (!parseNumber(line, &number, &tab)) continue;
    texts->entries.emplace_back(number, std::string(line.substr(tab + 1)));
  }
  // A stable sort keeps equal numbers in file order; the later one is kept.
  auto& entries = texts->entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int32_t, std::string>> unique;
  unique.reserve(entries.size());
  for (auto& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first)
      unique.back() = std::move(entry);
    else
      unique.push_back(std::move(entry));
  }
  entries = std::move(unique);
  return texts;
}

// Parsed once for the whole process; the initialisation of a function-local
// static is thread-safe.
const std::shared_ptr<const ksncore::MessageTexts>& builtinTexts() {
  static const std::shared_ptr<const ksncore::MessageTexts> texts =
      parseCatalog(ksncore::builtinCatalogText());
  return texts;
}

const std::shared_ptr<const ksncore::MessageTexts>& noTexts() {
  static const std::shared_ptr<const ksncore::MessageTexts> texts =
      std::make_shared<ksncore::MessageTexts>();
  return texts;
}

// The file that KSN_MESSAGE_CATALOG names, or null when it is unset or the
// file cannot be used (the built-in texts are used then).
std::shared_ptr<const ksncore::MessageTexts> overrideTexts() {
  const char* path = std::getenv("KSN_MESSAGE_CATALOG");
  if (path == nullptr || *path == '\0') return nullptr;
  std::string contents;
  const host::SmallFileResult result = host::readSmallFile(path, kCatalogLimit, &contents);
  if (result == host::SmallFileResult::kRead) return parseCatalog(contents);
  const char* why = "it cannot be read";
  switch (result) {
    case host::SmallFileResult::kMissing: why = "it does not exist"; break;
    case host::SmallFileResult::kNotRegular: why = "it is not a regular file"; break;
    case host::SmallFileResult::kTooLarge: why = "it is larger than 1 MiB"; break;
    default: break;
  }
  ksncore::reportCatalogFallback(path, static_cast<int>(result), why);
  return nullptr;
}

}  // namespace

MessageCatalog::MessageCatalog(const ConfigString& libraryName) {
  try {
    libraryName_ = libraryName;
    texts_ = overrideTexts();
    if (!texts_)
      texts_ = sameLibraryName(libraryName_.text, kBuiltinLibrary) ? builtinTexts() : noTexts();
  } catch (...) {
    // Out of memory: no texts (each reads as empty), and the caller goes on.
    texts_.reset();
  }
}

MessageCatalog::~MessageCatalog() = default;

ConfigString MessageCatalog::loadText(int32_t messageNumber) const {
  try {
    if (!texts_) return ConfigString();
    if (const std::string* text = texts_->find(messageNumber)) return ConfigString(*text);
    return ConfigString("Message " + std::to_string(messageNumber) + " of " + libraryName_.text +
                        " is not in the catalog.");
  } catch (...) {
    return ConfigString();  // an empty text takes no memory
  }
}
