// Directory path creation: every directory along a Windows-form path, on a
// local drive or a network share, and the test for a network (UNC) path.
//
// The walk goes from the root towards the end, one backslash at a time; only
// the components before the last backslash are directories, so a file path
// gets its parent directories and a directory path needs a trailing
// backslash for its last directory. Scans step by characters of the active
// code page, so the second byte of a double-byte character is never taken
// for a separator.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/code_page.h"
#include "host/directory.h"
#include "host/file_search.h"
#include "ksnup/common/message_numbers.h"
#include "ksnup/engine.h"

namespace {

// A prefix has to fit a buffer of the platform's maximum path length with
// its NUL.
constexpr std::size_t kPrefixBufferSize = KSN_MAX_PATH;
constexpr std::size_t kDriveRootCharacters = 3;  // "C:\"

// True when the prefix names a directory now: found as one by its name, or,
// for a share (which a search by name never finds), through its contents.
// A prefix found as something else than a directory is reported through
// `blocked`.
bool directoryExists(const std::string& prefix, bool* blocked) {
  WIN32_FIND_DATAA record;
  if (host::findFirstFile(prefix, &record)) {
    *blocked = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return !*blocked;
  }
  return host::findFirstFile(prefix + "\\*.*", nullptr);
}

}  // namespace

int32_t isUncPath(const char* path) {
  if (path == nullptr) return 0;
  return path[0] == '\\' && path[1] == '\\' && path[2] != '\0' ? 1 : 0;
}

int32_t createDirectoryPath(ConfigString path) {
  // The text as a C string sees it: up to its first NUL.
  const std::string_view text(path.c_str());
  if (text.size() <= 3) return 0;
  const host::CodePage codePage = host::activeCodePage();

  std::size_t scan;
  if (isUncPath(path.c_str())) {
    std::size_t serverEnd = codePage.find(text, '\\', 2);
    if (serverEnd == std::string_view::npos) return 1;
    scan = serverEnd + 1;  // the share's first character
  } else {
    scan = codePage.advance(text, 0, kDriveRootCharacters);
  }

  for (;;) {
    std::size_t separator = codePage.find(text, '\\', scan);
    if (separator == std::string_view::npos) return 1;
    const std::string prefix(text.substr(0, separator));
    if (prefix.size() >= kPrefixBufferSize) {
      logMessageWithInsert(ksnup::kMessageCannotCreateDirectory, prefix.c_str());
      return 0;
    }
    bool blocked = false;
    if (!directoryExists(prefix, &blocked)) {
      if (blocked) return 0;  // a file stands in the way; nothing to report
      if (!host::createDirectory(prefix)) {
        logMessageWithInsert(ksnup::kMessageCannotCreateDirectory, prefix.c_str());
        return 0;
      }
    }
    scan = separator + 1;
  }
}
