// Folders whose contents decide what is trusted, and the files in them that
// only the user can change.
#ifndef KSNUP_TOOLS_FS_PRIVATE_FOLDER_H_
#define KSNUP_TOOLS_FS_PRIVATE_FOLDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fs/status.h"

namespace ksnfs {

// Makes `path` a folder of mode 0700 (its missing parents too, with 0700).
// An existing folder is narrowed to 0700.
Status makePrivateFolder(const std::string& path);

// A file of a private folder, read once through the folder's descriptor:
// its bytes, or why they could not be read (kUnreadable).
struct FolderFile {
  std::string path;  // the folder's path, "/", the name
  Result<std::string> bytes;
};

struct PrivateFiles {
  std::vector<FolderFile> files;  // in name order
  // Entries that are not a regular file only this user can change, left
  // unread (kTrustStoreUnsafe, in name order): the detail says why, "is a
  // symlink", "is not a regular file", "is owned by another user" or "is
  // writable by others".
  std::vector<Failure> ignored;
};

// The files of a folder whose contents decide what is trusted: each entry
// whose name ends in `suffix` (and is more than that). The folder is opened
// once without following a symlink, and must be one only this user can
// change (owned by the user, writable by nobody else), checked on what was
// opened; a folder that is not there holds nothing. Each entry is opened
// relative to the folder's descriptor with O_NOFOLLOW and O_NONBLOCK, and
// what was opened is checked with fstat: only a regular file owned by the
// user and writable by nobody else (readable by others is fine) is read,
// once, up to `limit` bytes. Special files are never opened: a device could
// act on its opening.
Result<PrivateFiles> readPrivateFiles(const std::string& folder, std::string_view suffix,
                                      std::size_t limit);

// The permission bits of a file (for tests and reports); -1 when it is not there.
int fileMode(const std::string& path);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_PRIVATE_FOLDER_H_
