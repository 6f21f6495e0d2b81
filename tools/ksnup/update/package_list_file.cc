// The package list reader over bytes in memory, and the rule for package
// names.
#include "update/package_list_file.h"

#include <cstring>

namespace update {
namespace {

constexpr std::size_t kKeywordLength = 5;

// The line that ends at index `stop` as a record, by the same rule as the
// library's reader: the keyword's five bytes must lie in this line, the byte
// before the end is the CR, blanks after the keyword are dropped.
int32_t finishLine(const char* line, int32_t stop, std::string* name, int32_t* kind) {
  if (stop < static_cast<int32_t>(kKeywordLength) - 1) return 0;
  int32_t found;
  if (std::memcmp(line, "MBRF ", kKeywordLength) == 0) {
    found = 1;
  } else if (std::memcmp(line, "DLTF ", kKeywordLength) == 0) {
    found = 0;
  } else {
    return 0;
  }
  int32_t length = stop - 1;
  int32_t begin = static_cast<int32_t>(kKeywordLength);
  while (begin < length && line[begin] == ' ') ++begin;
  // The name is a C text for every caller of the library's reader: it ends
  // at its first NUL, whatever the line holds after it.
  const std::size_t span = length > begin ? static_cast<std::size_t>(length - begin) : 0;
  const void* nul = std::memchr(line + begin, '\0', span);
  name->assign(line + begin, nul != nullptr ? static_cast<const char*>(nul) - (line + begin) : span);
  *kind = found;
  return length;
}

// The first line of `bytes` that does not end in CR LF, 0 when none.
uint64_t firstLineWithoutCrLf(std::string_view bytes) {
  uint64_t line = 1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return line;       // bytes, but no LF
    if (lf == at || bytes[lf - 1] != '\r') return line;  // LF alone
    ++line;
    at = lf + 1;
  }
  return 0;
}

// A line that is only blanks (an empty line between records) says nothing.
bool onlyBlanks(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

PackageListReader::PackageListReader(std::string_view bytes, int32_t lineLimit)
    : bytes_(bytes), lineLimit_(lineLimit), firstUnterminatedLine_(firstLineWithoutCrLf(bytes)) {}

int32_t PackageListReader::next(std::string* name, int32_t* kind) {
  if (lineLimit_ < 0) return 0;
  // A line holds at most lineLimit + 1 bytes, as the library's buffer does.
  const std::size_t room = static_cast<std::size_t>(lineLimit_) + 1;
  while (at_ < bytes_.size()) {
    const uint64_t startLine = lineNumber_;
    const char* line = bytes_.data() + at_;
    const std::size_t left = bytes_.size() - at_;
    const void* lf = std::memchr(line, '\n', left < room ? left : room);
    std::size_t taken;
    if (lf != nullptr) {
      taken = static_cast<std::size_t>(static_cast<const char*>(lf) - line) + 1;
      ++lineNumber_;
    } else if (left >= room) {
      taken = room;
      if (firstCutLine_ == 0) firstCutLine_ = lineNumber_;
    } else {
      at_ = bytes_.size();  // a begun line is dropped
      return 0;
    }
    at_ += taken;
    if (int32_t result = finishLine(line, static_cast<int32_t>(taken - 1), name, kind)) {
      recordLine_ = startLine;
      return result;
    }
    // The same bytes without their line end: what the line's author wrote.
    std::string_view text(line, taken);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!onlyBlanks(text)) unknownLines_.push_back({startLine, std::string(text)});
  }
  return 0;
}

std::string packageNameProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name[0] == '\\' || name[0] == '/') return "an absolute path";
  if (name.find(':') != std::string_view::npos) return "a drive letter or a stream name (':')";
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t end = name.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(pos, end - pos);
    if (component == "..") return "a \"..\" that climbs out of the folder";
    if (component == ".") return "a \".\" component";
    pos = end + 1;
  }
  if (name.back() == '\\' || name.back() == '/') return "a folder, not a file";
  return {};
}

}  // namespace update
