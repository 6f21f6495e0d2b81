// FindFirstFileA and FindNextFileA on the host: stat for an exact name,
// a directory listing for "*.*".
#include "host/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "host/windows_path.h"

namespace host {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;

void setTime(FILETIME* out, const struct timespec& time) {
  *out = fileTimeFromUnix(time.tv_sec, time.tv_nsec);
}

// Fills `record` from a stat result; false when the name does not fit.
bool fillRecord(const struct stat& st, std::string_view name, WIN32_FIND_DATAA* record) {
  if (name.size() >= sizeof record->cFileName) return false;
  *record = WIN32_FIND_DATAA{};
  if (S_ISDIR(st.st_mode)) {
    record->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    record->dwFileAttributes =
        (st.st_mode & S_IWUSR) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    record->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    record->nFileSizeLow = static_cast<uint32_t>(size);
  }
  // The host keeps no birth time in stat; the change time is the nearest.
  setTime(&record->ftCreationTime, st.st_ctim);
  setTime(&record->ftLastAccessTime, st.st_atim);
  setTime(&record->ftLastWriteTime, st.st_mtim);
  std::memcpy(record->cFileName, name.data(), name.size());
  record->cFileName[name.size()] = '\0';
  return true;
}

bool isListAllPattern(std::string_view name) { return name == "*.*"; }

bool hasWildcard(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

FILETIME fileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  FILETIME out{0, 0};
  if (seconds < -kEpochDifference) return out;
  // A host time can lie past the last tick (tmpfs keeps any 64-bit time):
  // such a moment is the latest FILETIME, so it still compares as late.
  constexpr uint64_t kLastTick = ~uint64_t{0};
  const uint64_t since1601 =
      static_cast<uint64_t>(seconds) + static_cast<uint64_t>(kEpochDifference);
  const uint64_t fraction = static_cast<uint64_t>(nanoseconds / 100);
  uint64_t ticks = kLastTick;
  if (since1601 <= kLastTick / kTicksPerSecond &&
      fraction <= kLastTick - since1601 * kTicksPerSecond) {
    ticks = since1601 * kTicksPerSecond + fraction;
  }
  out.dwLowDateTime = static_cast<uint32_t>(ticks);
  out.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return out;
}

FileSearch::FileSearch(std::string_view windowsPattern) {
  std::optional<MappedPath> mapped = mapWindowsPath(windowsPattern);
  if (!mapped || mapped->trailingSeparator || mapped->components.empty()) return;
  const std::string& name = mapped->components.back();
  if (isListAllPattern(name)) {
    // The folder listed must itself be a place: a drive root, a share or
    // anything below; a UNC server alone cannot be listed.
    if (mapped->components.size() - 1 < mapped->rootDepth) return;
    folder_ = mapped->parentHostPath();
    listing_ = opendir(folder_.c_str());
    if (listing_ != nullptr) found_ = readNextEntry();
    return;
  }
  if (hasWildcard(name) || mapped->isRoot()) return;
  struct stat st;
  if (stat(mapped->hostPath().c_str(), &st) != 0) return;
  found_ = fillRecord(st, name, &record_);
}

FileSearch::~FileSearch() {
  if (listing_ != nullptr) closedir(static_cast<DIR*>(listing_));
}

bool FileSearch::next() {
  found_ = listing_ != nullptr && readNextEntry();
  return found_;
}

bool FileSearch::readNextEntry() {
  DIR* dir = static_cast<DIR*>(listing_);
  while (const dirent* entry = readdir(dir)) {
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) {
      // A dangling symlink is still an entry of the folder.
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    }
    if (fillRecord(st, entry->d_name, &record_)) return true;
  }
  return false;
}

bool findFirstFile(std::string_view windowsPattern, WIN32_FIND_DATAA* record) {
  FileSearch search(windowsPattern);
  if (search.found() && record != nullptr) *record = search.record();
  return search.found();
}

}  // namespace host
