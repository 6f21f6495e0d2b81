// Folders and files that belong to the user alone, what stands at a path,
// and whether a path can be written at all.
//
// The configuration store holds the user's settings, so its folder is 0700
// and its files 0600 whatever the umask. A folder or file that already
// exists is narrowed too when the user owns it (a folder made by
// `mkdir -p`, say, is 0755); one that belongs to someone else is left as it
// is, since changing it is not ours to do. A mode is only ever narrowed: a
// file the user made read-only stays read-only.
//
// Before a library that opens files by name (SQLite) is given a path, the
// caller asks here what stands there: such a library opens a device or a
// FIFO as readily as a file, and makes its side files with the mode of
// whatever it opened.
#ifndef KSNUP_HOST_PRIVATE_FILES_H_
#define KSNUP_HOST_PRIVATE_FILES_H_

#include <string>

namespace host {

// Creates `path` and its missing parents (the parents with 0700 as well),
// then makes `path` itself 0700 when the user owns it. True when `path` is
// a directory afterwards.
bool makePrivateFolder(const std::string& path);

// Takes group and other access from the regular file `path` when it exists
// and the user owns it; nothing otherwise (a symbolic link is not followed).
void makePrivateFile(const std::string& path);

// Creates the empty regular file `path` with mode 0600 whatever the umask.
// Nothing that exists is opened, a symbolic link of that name included: 0
// when the file was made, EEXIST when something stands there, or the errno
// of the call that failed.
int createPrivateFile(const std::string& path);

// What stands at a path; a symbolic link is not followed.
enum class FileKind {
  kMissing,
  kFile,
  kFolder,
  kSymbolicLink,
  kCharacterDevice,
  kBlockDevice,
  kFifo,
  kSocket,
  kUnknown,  // lstat failed for another reason than a missing name, or a kind not named here
};

// What stands at `path`. `error` receives lstat's errno when it failed
// (ENOENT for kMissing), else 0.
FileKind fileKind(const std::string& path, int* error);

// `path` with every symbolic link of it followed (realpath); empty, with
// `error` set, when it leads to nothing that exists.
std::string resolvedPath(const std::string& path, int* error);

// True when `path` (or, when it does not exist, its folder) lies on a file
// system mounted read-only.
bool onReadOnlyFileSystem(const std::string& path);

}  // namespace host

#endif  // KSNUP_HOST_PRIVATE_FILES_H_
