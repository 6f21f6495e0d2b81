// Walking below a folder descriptor without following links (folder_tree.h).
#include "fs/folder_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "fs/kernel.h"
#include "fs/whole_file.h"

namespace ksnfs {
namespace {

// -1 unknown, 0 the kernel lacks openat2 (or a test turned it off), 1 it has it.
std::atomic<int> haveOpenat2{-1};

// A null byte is refused because the kernel calls take C strings: the name would be checked whole
// but used only up to that byte. ".." would let the step-by-step walk climb out of the root.
bool validComponent(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find('\0') == std::string_view::npos;
}

// Each piece between slashes must pass validComponent, so "/a", "a//b" and "a/" all fail on an
// empty piece.
bool validRelative(std::string_view relative) {
  if (relative.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    if (!validComponent(relative.substr(start, slash == relative.npos ? relative.npos : slash - start))) {
      return false;
    }
    if (slash == relative.npos) return true;
    start = slash + 1;
  }
}

// openat2 beneath `root`; -1 with errno, ENOSYS when the kernel lacks it.
int openBeneath(int root, const std::string& relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // O_NOFOLLOW guards only the last component; RESOLVE_NO_SYMLINKS refuses a link at any of them,
  // and RESOLVE_BENEATH a lookup that would leave `root`.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // `attempt` bounds the EAGAIN retries: rounds 0 to 15 may go again, round 16 gives the errno
  // back, so a busy tree cannot hold the caller forever.
  for (int attempt = 0;; ++attempt) {
    int fd = kernel().openat2(root, relative.c_str(), &how);
    if (fd >= 0) return fd;
    // EAGAIN: a rename elsewhere in the tree raced with the lookup.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

// One O_NOFOLLOW | O_DIRECTORY step per component, then the last one with
// the caller's flags; -1 with errno.
int openStepByStep(int root, std::string_view relative, int flags, mode_t mode) {
  // "." opens the root anew, so the caller gets a descriptor of its own to close.
  if (relative.empty()) return openRetrying(root, ".", flags, mode);
  Fd folder;
  // `at` is a borrowed number: first the caller's `root`, which is never closed here, then the
  // descriptor that `folder` owns.
  int at = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string part(relative.substr(start, slash == relative.npos ? relative.npos : slash - start));
    // For "a/b/c", a and b are entered as folders and only c gets the caller's flags, to which
    // openBelow has added O_NOFOLLOW.
    if (slash == relative.npos) return openRetrying(at, part.c_str(), flags, mode);
    Fd next(openRetrying(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!next.valid()) return -1;
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
}

// What stopped a walk that met something other than a folder: ELOOP when a
// component is a symlink, else ENOTDIR. Kernels differ in which of the two
// an O_NOFOLLOW | O_DIRECTORY step on a link gives.
int wayError(int root, std::string_view relative) {
  // Saved before the calls below overwrite errno; it stays the answer whenever this second walk
  // finds no link.
  const int first = errno;
  Fd folder;
  int at = root;
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = relative.find('/', start);
    const std::string part(relative.substr(start, slash == relative.npos ? relative.npos : slash - start));
    struct stat st;
    if (kernel().fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return first;
    // With a link at b, "a/b/c" passes a, sees b and gives ELOOP, whichever of the two errnos the
    // failed open had.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode) || slash == relative.npos) return first;
    Fd next(openRetrying(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!next.valid()) return first;
    folder = std::move(next);
    at = folder.get();
    start = slash + 1;
  }
  return first;
}

// A failed step below a root: `relative` and the errno's text.
Failure stepFailure(std::string_view relative, int error) {
  return failCall(error == ELOOP ? Problem::kUnsupportedFile : Problem::kUnreadable, std::string(relative),
                  "cannot be reached", error);
}

}  // namespace

NameInFolder splitRelative(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == relative.npos) return {{}, std::string(relative)};
  return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

std::string joinRelative(std::string_view folder, std::string_view name) {
  // A leading slash would make the result fail validRelative.
  if (folder.empty()) return std::string(name);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder).append("/").append(name);
  return joined;
}

Result<Fd> openBelow(int root, std::string_view relative, int flags, mode_t mode) {
  // Checked ahead of both ways of opening so that they refuse the same paths: openat2 alone
  // accepts "a/../b", which stays beneath the root.
  if (!validRelative(relative)) return stepFailure(relative, EINVAL);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  int fd = -1;
  // Relaxed order is enough because the flag guards no other data; threads that meet -1 together
  // each probe for themselves.
  if (haveOpenat2.load(std::memory_order_relaxed) != 0) {
    fd = openBeneath(root, relative.empty() ? std::string(".") : std::string(relative), flags, mode);
    if (fd < 0 && errno == ENOSYS) {
      haveOpenat2 = 0;
    } else {
      // Any outcome but ENOSYS, even a failure such as ENOENT, shows that the kernel knows the
      // call.
      haveOpenat2 = 1;
    }
  }
  // Loaded again, not an else: the probe above may just have stored 0, and this same call then has
  // to take the walk.
  if (haveOpenat2.load(std::memory_order_relaxed) == 0) fd = openStepByStep(root, relative, flags, mode);
  if (fd < 0) return stepFailure(relative, errno == ENOTDIR || errno == ELOOP ? wayError(root, relative) : errno);
  return Fd(fd);
}

Result<Fd> openFolderBelow(int root, std::string_view relative) {
  return openBelow(root, relative, O_RDONLY | O_DIRECTORY, 0);
}

Result<Fd> openFolderAt(const std::string& hostPath) {
  int fd = openRetrying(AT_FDCWD, hostPath.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return stepFailure(hostPath, errno);
  return Fd(fd);
}

Result<FileState> stateBelow(int root, std::string_view relative) {
  // The root has no parent descriptor to be looked up in, so its state comes from its own.
  if (relative.empty()) {
    struct stat st;
    if (kernel().fstat(root, &st) != 0) return stepFailure(relative, errno);
    return stateOf(st);
  }
  // Only the parent is opened and the last name merely looked at, so a link or an unreadable file
  // there still gets a state.
  const NameInFolder parts = splitRelative(relative);
  Result<Fd> folder = openFolderBelow(root, parts.folder);
  if (!folder) {
    // A missing parent means the file is missing too, which is an answer and not a failure.
    if (folder.failure().error == ENOENT) return FileState{};
    return folder.failure();
  }
  return stateIn(folder->get(), parts.name.c_str());
}

namespace {

// EINVAL for a name that is not a single component.
int checkName(const std::string& name) { return validComponent(name) && name.find('/') == name.npos ? 0 : EINVAL; }

// An error of 0 is success, so a caller drops an errno it accepts by passing 0, as removeIn does
// with ENOENT.
Status nameStep(Problem problem, const std::string& name, const char* what, int error) {
  if (error != 0) return failCall(problem, name, what, error);
  return Done{};
}

}  // namespace

Result<Fd> openIn(int folder, const std::string& name, int flags, mode_t mode) {
  if (int e = checkName(name)) return stepFailure(name, e);
  const int fd = openRetrying(folder, name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return stepFailure(name, errno);
  return Fd(fd);
}

Status makeFolderIn(int folder, const std::string& name, mode_t mode) {
  int e = checkName(name);
  // A bad name skips the kernel call and reaches nameStep as EINVAL. The umask still applies to
  // `mode`.
  if (e == 0) e = retryOnInterrupt([&] { return kernel().mkdirat(folder, name.c_str(), mode); });
  return nameStep(Problem::kWriteFailed, name, "cannot be created", e);
}

Status linkIn(int fromFolder, const std::string& name, int toFolder, const std::string& newName) {
  int e = checkName(name) != 0 ? EINVAL : checkName(newName);
  // Without AT_SYMLINK_FOLLOW a link is linked itself, never what it points at.
  if (e == 0) e = retryOnInterrupt([&] { return kernel().linkat(fromFolder, name.c_str(), toFolder, newName.c_str(), 0); });
  return nameStep(Problem::kWriteFailed, name, "cannot be linked", e);
}

Status renameIn(int fromFolder, const std::string& name, int toFolder, const std::string& newName,
                unsigned flags) {
  // Both names are checked before anything moves.
  int e = checkName(name) != 0 ? EINVAL : checkName(newName);
  if (e == 0) {
    e = retryOnInterrupt([&] { return kernel().renameat2(fromFolder, name.c_str(), toFolder, newName.c_str(), flags); });
  }
  return nameStep(Problem::kWriteFailed, name, "cannot be renamed", e);
}

Status removeIn(int folder, const std::string& name) {
  int e = checkName(name);
  if (e == 0) e = retryOnInterrupt([&] { return kernel().unlinkat(folder, name.c_str(), 0); });
  return nameStep(Problem::kWriteFailed, name, "cannot be removed", e == ENOENT ? 0 : e);
}

Status removeFolderIn(int folder, const std::string& name) {
  int e = checkName(name);
  if (e == 0) e = retryOnInterrupt([&] { return kernel().unlinkat(folder, name.c_str(), AT_REMOVEDIR); });
  // Unlike in removeIn, ENOENT stays a failure here.
  return nameStep(Problem::kWriteFailed, name, "cannot be removed", e);
}

FileState stateIn(int folderFd, const char* name) {
  struct stat st;
  // Any error gives `exists` false, not only ENOENT.
  if (kernel().fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return stateOf(st);
}

Status readFileBelow(int root, std::string_view relative, const std::string& shownPath, std::size_t limit,
                     std::string* bytes, FileState* state) {
  const std::string quoted = "\"" + shownPath + "\"";
  const std::string tooLarge = quoted + " is larger than " + std::to_string(limit) + " bytes";
  // O_NONBLOCK keeps the open from waiting for a pipe's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  Result<Fd> opened = openBelow(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!opened) {
    const int e = opened.failure().error;
    if (e == ELOOP) return fail(Problem::kUnsupportedFile, {}, quoted + " is a symlink, which is never followed");
    return fail(Problem::kUnreadable, {}, describeError("cannot open", shownPath, e));
  }
  const Fd fd = std::move(*opened);
  struct stat st;
  // Asks the descriptor and not the path, so type and size belong to the very file that is read,
  // even if its name is replaced meanwhile.
  if (kernel().fstat(fd.get(), &st) != 0) return fail(Problem::kUnreadable, {}, describeError("cannot read", shownPath, errno));
  *state = stateOf(st);
  if (!S_ISREG(st.st_mode)) return fail(Problem::kUnsupportedFile, {}, quoted + " is not a regular file");
  // A file of exactly `limit` bytes passes. `*state` is filled by now, so the caller has the size
  // even on this failure.
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(Problem::kTooLarge, {}, tooLarge);
  Result<std::string> read = readOpenFile(fd.get(), static_cast<uint64_t>(st.st_size), shownPath, limit);
  if (!read) {
    // Grown past the limit while it was read, or a failed read.
    if (read.failure().error == 0) return fail(Problem::kTooLarge, {}, tooLarge);
    return fail(Problem::kUnreadable, {}, describeError("cannot read", shownPath, read.failure().error));
  }
  *bytes = std::move(*read);
  return Done{};
}

namespace {

// 0 or errno (removeTreeIn below).
int removeTreeWithin(int parentFd, const std::string& name) {
  int fd = openRetrying(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno != ENOTDIR && errno != ELOOP) return errno;
    // Not a folder: a file or a link of that name goes by itself.
    const int e = retryOnInterrupt([&] { return kernel().unlinkat(parentFd, name.c_str(), 0); });
    return e == ENOENT ? 0 : e;
  }
  Fd folder(fd);
  // The listing reads through its own descriptor while `folder` is the base for the unlinks; each
  // level keeps both open until it returns.
  FolderListing listing(folder.get());
  if (!listing.valid()) return errno;
  int error = 0;
  int listError = 0;
  while (const char* name = listing.next(&listError)) {
    // Files and links go with this one call; EISDIR, Linux's answer for a folder, leads one level
    // down.
    int e = retryOnInterrupt([&] { return kernel().unlinkat(folder.get(), name, 0); });
    if (e == EISDIR) e = removeTreeWithin(folder.get(), name);
    if (e == ENOENT) e = 0;
    // Keeps the first error and goes on: if the second of three files fails, the third is still
    // removed.
    if (e != 0 && error == 0) error = e;
  }
  if (listError != 0 && error == 0) error = listError;
  // With something left inside, removing the folder would only fail with ENOTEMPTY.
  if (error != 0) return error;
  const int e = retryOnInterrupt([&] { return kernel().unlinkat(parentFd, name.c_str(), AT_REMOVEDIR); });
  return e == ENOENT ? 0 : e;
}

}  // namespace

Status removeTreeIn(int parentFd, const std::string& name) {
  if (int e = removeTreeWithin(parentFd, name)) return failCall(Problem::kWriteFailed, name, "cannot be removed", e);
  return Done{};
}

Status removeFolderTree(const std::string& hostPath) {
  // Held open for the removal and the flush, so both act on the same folder even if the path
  // changes.
  Result<Fd> parent = openFolderAt(parentOf(hostPath));
  if (!parent) {
    if (parent.failure().error == ENOENT) return Done{};
    return parent.failure();
  }
  if (int e = removeTreeWithin(parent->get(), baseNameOf(hostPath))) {
    return failCall(Problem::kWriteFailed, hostPath, "cannot be removed", e);
  }
  // The removal is durable before a caller forgets the folder: a record that
  // named it goes next, and a power cut would leave the folder for good.
  if (int e = retryOnInterrupt([&] { return kernel().fsync(parent->get()); })) {
    return failCall(Problem::kWriteFailed, parentOf(hostPath), "cannot be flushed", e);
  }
  return Done{};
}

Result<int> FolderCursor::enter(std::string_view folder) {
  if (fd_.valid() && folder == folder_) return fd_.get();
  // Emptied before the open: after a failure `folder_` still holds the former name, but the
  // invalid `fd_` makes the next call open anew.
  fd_ = Fd();
  Result<Fd> opened = openFolderBelow(root_, folder);
  if (!opened) return opened.failure();
  fd_ = std::move(*opened);
  folder_.assign(folder);
  return fd_.get();
}

// Climbs until a folder opens: with only "/a" there, "/a/b/c" tries itself, then "/a/b", then
// "/a". A regular file fails the folder open and gives way to its parent.
uint64_t freeSpaceAt(const std::string& path) {
  std::string at = path;
  for (;;) {
    Result<Fd> folder = openFolderAt(at);
    struct statvfs vfs;
    if (folder && kernel().fstatvfs(folder->get(), &vfs) == 0) {
      // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks
      // of 4096 give 4096000 bytes.
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    // parentOf gives "/" and "." back unchanged, so without this stop the loop would never end.
    if (at == "/" || at == ".") return 0;
    at = parentOf(at);
  }
}

// True goes back to unknown, not to 1, so the next openBelow probes the kernel; 0 skips the probe.
void useOpenat2ForTesting(bool use) { haveOpenat2 = use ? -1 : 0; }

}  // namespace ksnfs
