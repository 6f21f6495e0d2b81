// The drive map and the file time conversion of the host layer, offered to
// programs that work on files themselves.
#include "ksnup/host_path.h"

#include <optional>

#include "host/file_search.h"
#include "host/windows_path.h"

int32_t mapToHostPath(const char* windowsPath, std::string* hostPath) {
  if (hostPath == nullptr) return 0;
  hostPath->clear();
  if (windowsPath == nullptr) return 0;
  try {
    std::optional<host::MappedPath> mapped = host::mapWindowsPath(windowsPath);
    if (!mapped) return 0;
    std::string path = mapped->hostPath();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    *hostPath = std::move(path);
    return 1;
  } catch (...) {
    hostPath->clear();
    return 0;
  }
}

FILETIME fileTimeFromHostTime(int64_t seconds, int64_t nanoseconds) {
  return host::fileTimeFromUnix(seconds, nanoseconds);
}
