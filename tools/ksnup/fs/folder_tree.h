// Entering a folder tree through descriptors, never following a link.
//
// The update program opens, creates, renames, links and removes below a
// target or a source only relative to a descriptor of that folder, and
// resolves every component of a relative path without following a symlink:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, one O_NOFOLLOW | O_DIRECTORY step per component where it does not. A
// link planted inside a tree then sends nothing outside it: the step that
// meets it fails with ELOOP (ENOTDIR when a file stands where a folder must).
// The folder itself is opened once by its path, so a target or source that
// the user made a symlink keeps working, and every later step goes through
// that one descriptor.
//
// Relative paths have '/' between their components, no empty component, no
// "." and no ".."; "" names the folder itself.
#ifndef KSNUP_TOOLS_FS_FOLDER_TREE_H_
#define KSNUP_TOOLS_FS_FOLDER_TREE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "fs/descriptor.h"
#include "fs/file_state.h"
#include "fs/status.h"

namespace ksnfs {

// "a/b/c" gives {"a/b", "c"}; "c" gives {"", "c"}.
struct NameInFolder {
  std::string folder;
  std::string name;
};
NameInFolder splitRelative(std::string_view relative);

// The folder part of a relative path, a view of it: "a/b/c" gives "a/b",
// "c" gives "".
inline std::string_view folderOfRelative(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == relative.npos ? std::string_view() : relative.substr(0, slash);
}

// "a/b" and "c" give "a/b/c"; "" and "c" give "c".
std::string joinRelative(std::string_view folder, std::string_view name);

// The calls below fail with the errno of the step that failed in the
// failure's `error`: ELOOP when a component is a symlink (kUnsupportedFile),
// ENOTDIR when one is not a folder, ENOENT when it is not there.

// Opens `relative` below the folder `root` without following a link on the
// way or at its end; O_CLOEXEC and O_NOFOLLOW are added to `flags`.
Result<Fd> openBelow(int root, std::string_view relative, int flags, mode_t mode);

// Opens the folder `relative` below `root` ("" gives the root again).
Result<Fd> openFolderBelow(int root, std::string_view relative);

// Opens a folder by its host path, following links in the path itself: the
// start of a walk.
Result<Fd> openFolderAt(const std::string& hostPath);

// The state of `relative` below `root`, the last component not followed
// (`isSymlink` tells a link); `exists` false when it is not there, a failure
// when a component on the way is a link or not a folder.
Result<FileState> stateBelow(int root, std::string_view relative);

// One name in an open folder: `name` is a single component ("a", never
// "a/b", "." or ".."), a link of that name is never followed, and EINTR is
// retried. A failure carries the errno.
Result<Fd> openIn(int folder, const std::string& name, int flags, mode_t mode = 0);
Status makeFolderIn(int folder, const std::string& name, mode_t mode);
Status linkIn(int fromFolder, const std::string& name, int toFolder, const std::string& newName);
// `flags` are renameat2's (RENAME_NOREPLACE).
Status renameIn(int fromFolder, const std::string& name, int toFolder, const std::string& newName,
                unsigned flags = 0);
// Removes a file or link; one that is not there is no failure.
Status removeIn(int folder, const std::string& name);
// Removes an empty folder.
Status removeFolderIn(int folder, const std::string& name);

// The state of `name` in the folder `folderFd`, not followed.
FileState stateIn(int folderFd, const char* name);

// Reads the whole regular file `relative` below `root`, once: opened without
// following a link and without waiting (a pipe in its place fails at once),
// checked with fstat, at most `limit` bytes. A failure names `shownPath`
// (kUnsupportedFile for a link or a file that is not regular, kTooLarge,
// kUnreadable); `state` gets what fstat saw.
Status readFileBelow(int root, std::string_view relative, const std::string& shownPath, std::size_t limit,
                     std::string* bytes, FileState* state);

// Removes the folder `name` of `parentFd` and everything in it, following
// no link (a folder that is not there is done).
Status removeTreeIn(int parentFd, const std::string& name);

// Removes the folder at `hostPath` and everything in it, durably: its parent
// is opened by the path and flushed, nothing below it is followed.
Status removeFolderTree(const std::string& hostPath);

// The folder last entered below a root, kept open for the next step in it:
// work handed out in path order meets the same folder many times in a row.
// One per thread.
class FolderCursor {
 public:
  explicit FolderCursor(int root) : root_(root) {}
  // The descriptor of the folder `folder` below the root, which the cursor
  // owns until the next call.
  Result<int> enter(std::string_view folder);

 private:
  int root_;
  std::string folder_;
  Fd fd_;
};

// Free bytes for this user on the file system of `path` or of its nearest
// existing ancestor.
uint64_t freeSpaceAt(const std::string& path);

// Tests take the step-by-step walk that kernels without openat2 get.
void useOpenat2ForTesting(bool use);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_FOLDER_TREE_H_
