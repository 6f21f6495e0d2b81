// The buffered package list reader and the rule for package names.
#include "package_list_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace update {
namespace {

constexpr std::size_t kKeywordLength = 5;
constexpr std::size_t kBlockSize = 65536;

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

}  // namespace

PackageListReader::PackageListReader(int fd, int32_t lineLimit)
    : fd_(fd),
      lineLimit_(lineLimit),
      line_(lineLimit >= 0 ? static_cast<std::size_t>(lineLimit) + 1 : 0),
      block_(kBlockSize) {}

bool PackageListReader::nextByte(char* byte) {
  if (at_ == end_) {
    if (ended_) return false;
    ssize_t got;
    do {
      got = ::read(fd_, block_.data(), block_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ended_ = true;
      readFailed_ = got < 0;
      return false;
    }
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  *byte = block_[at_++];
  return true;
}

int32_t PackageListReader::next(std::string* name, int32_t* kind) {
  if (lineLimit_ < 0) return 0;
  for (;;) {
    const uint64_t startLine = line_number_;
    int32_t index = 0;
    for (;;) {
      char byte;
      if (!nextByte(&byte)) return 0;  // a begun line is dropped
      line_[static_cast<std::size_t>(index)] = byte;
      if (byte == '\n') {
        ++line_number_;
        break;
      }
      if (index >= lineLimit_) {
        if (firstCutLine_ == 0) firstCutLine_ = line_number_;
        break;
      }
      ++index;
    }
    if (int32_t result = finishLine(line_.data(), index, name, kind)) {
      recordLine_ = startLine;
      return result;
    }
  }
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
