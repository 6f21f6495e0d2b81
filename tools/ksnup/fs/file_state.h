// What the update program looks at in a file's state, from one stat.
#ifndef KSNUP_TOOLS_FS_FILE_STATE_H_
#define KSNUP_TOOLS_FS_FILE_STATE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace ksnfs {

struct FileState {
  bool exists = false;
  bool isFile = false;    // a regular file
  bool isFolder = false;
  bool isSymlink = false; // only from a state that does not follow links
  uint32_t mode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  dev_t device = 0;
};
FileState stateOf(const struct stat& st);
// stat of a host path, following links; exists false when the path is not
// there (any error).
FileState stateOfPath(const std::string& path);

// "<what> \"<path>\": <the errno's text>".
std::string describeError(const std::string& what, const std::string& path, int error);

// The host folder that holds `path` ("/a/b" gives "/a"; "/a" gives "/").
std::string parentOf(const std::string& path);
std::string baseNameOf(const std::string& path);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_FILE_STATE_H_
