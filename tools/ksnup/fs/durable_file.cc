// Durable writes of whole files (durable_file.h). Every call goes through
// the kernel table; EINTR is retried, a failed flush never is.
#include "fs/durable_file.h"

#include <fcntl.h>

#include <random>
#include <utility>

#include "fs/descriptor.h"
#include "fs/file_state.h"
#include "fs/kernel.h"

namespace ksnfs {
namespace {

// Writes bytes so that success is reported only after they are flushed. Each writer opens through
// openPath, sends its bytes through writeAll, flushes, closes explicitly and turns the first
// nonzero errno into a failure. An atomic write fills a temporary name beside the target, then
// StagedFile::putInPlace renames it and flushes the parent folder; a rename made before the file's
// flush could show a name whose bytes are not on disk yet. StagedFile and TemporaryName each hold
// a path that their destructor unlinks, and an empty path means nothing is left to remove.
int openPath(const std::string& path, int flags, mode_t mode) {
  return openRetrying(AT_FDCWD, path.c_str(), flags, mode);
}

// 0 or errno. A flush that failed is never tried again (the pages it could
// not write may be gone, so a second one could succeed over lost data); one
// interrupted before it did anything is.
int flush(int fd) {
  return retryOnInterrupt([&] { return kernel().fsync(fd); });
}

// Flushing the folder is what makes a name created, renamed or removed in it durable; the file's
// own fsync does not promise that.
int syncFolder(const std::string& folder) {
  Fd dir(openPath(folder, O_RDONLY | O_DIRECTORY, 0));
  if (!dir.valid()) return errno;
  return flush(dir.get());
}

// Gives the file `mode`, writes all of `bytes`, flushes and closes it;
// 0 or errno.
int fillAndFlush(Fd& file, std::string_view bytes, unsigned mode) {
  // The umask trims the mode given to open (0664 under 022 comes out as 0644), so it is set here
  // on the descriptor, before the flush that has to cover it.
  if (kernel().fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return errno;
  if (int e = writeAll(file.get(), bytes)) return e;
  if (int e = flush(file.get())) return e;
  // Closed here and not by the destructor, which has no way to report an error.
  return file.close();
}

// The temporary file of an atomic write, removed unless it was renamed.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) kernel().unlinkat(AT_FDCWD, path_.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  // Call this only after the last step that can fail; until then every return removes the file.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Creates a new file "<path>.tmp.<six random letters>"; its name through
// `temporary`, -1 with errno.
int createTemporary(const std::string& path, std::string* temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + ".tmp.";
    // sizeof counts the closing null, hence the - 1: 62 letters, indexes 0 to 61.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    // O_EXCL makes the name ours or fails with EEXIST, and 0600 keeps other users out until
    // fillAndFlush sets the final mode.
    int fd = openPath(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *temporary = std::move(name);
      return fd;
    }
    // Only a taken name is worth another draw; a missing folder would fail the same way each time.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

// Cuts from the front what each write took: of 10 bytes with 4 written, 6 go into the next round.
// Empty `bytes` makes no call and gives 0.
int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = kernel().write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status writeDurably(const std::string& path, std::string_view bytes, unsigned mode) {
  // `mode` matters only when the file is created, and the umask applies to it, as no fchmod
  // follows.
  Fd file(openPath(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!file.valid()) return failCall(Problem::kWriteFailed, path, "cannot be created", errno);
  if (int e = writeAll(file.get(), bytes)) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  if (int e = flush(file.get())) return failCall(Problem::kWriteFailed, path, "cannot be flushed", e);
  if (int e = file.close()) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  return Done{};
}

Status appendDurably(const std::string& path, std::string_view bytes) {
  // Without O_CREAT a missing file fails with ENOENT and no new one is started.
  Fd file(openPath(path, O_WRONLY | O_APPEND | O_NOFOLLOW, 0));
  if (!file.valid()) return failCall(Problem::kWriteFailed, path, "cannot be opened", errno);
  if (int e = writeAll(file.get(), bytes)) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  // fdatasync covers the data and the grown size but may skip the times, which reading the file
  // back does not need.
  if (int e = retryOnInterrupt([&] { return kernel().fdatasync(file.get()); }))
    return failCall(Problem::kWriteFailed, path, "cannot be flushed", e);
  if (int e = file.close()) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  return Done{};
}

Result<StagedFile> StagedFile::write(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string temporary;
  Fd file(createTemporary(path, &temporary));
  if (!file.valid()) return failCall(Problem::kWriteFailed, path, "cannot create a temporary file", errno);
  // Takes charge of the temporary name before any byte is written, so a failure below unlinks it.
  StagedFile staged(path, temporary);
  if (int e = fillAndFlush(file, bytes, mode)) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  return staged;
}

StagedFile::StagedFile(std::string path, std::string temporary)
    : path_(std::move(path)), temporary_(std::move(temporary)) {}

// A moved-from string is not promised to be empty. std::exchange makes it so, or the source's
// destructor could unlink the file its new owner still needs.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) kernel().unlinkat(AT_FDCWD, temporary_.c_str(), 0);
}

Status StagedFile::putInPlace() {
  if (Status renamed = renameFile(temporary_, path_); !renamed) {
    // renameFile's failure names the temporary file, so a new one is made with the path the caller
    // knows and the same errno.
    Failure failure = renamed.failure();
    return failCall(Problem::kWriteFailed, path_, "cannot be put in place", failure.error);
  }
  // The temporary name no longer exists, so the destructor must not unlink it. If the folder's
  // flush fails next, that is reported while the new file stays in place.
  temporary_.clear();
  if (int e = syncFolder(parentOf(path_))) return failCall(Problem::kWriteFailed, parentOf(path_), "cannot be flushed", e);
  return Done{};
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  Result<StagedFile> staged = StagedFile::write(path, bytes, mode);
  if (!staged) return staged.failure();
  return staged->putInPlace();
}

Status createExclusively(const std::string& path, std::string_view bytes, unsigned mode,
                         Problem ifExists) {
  Fd file(openPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)));
  if (!file.valid()) {
    const int error = errno;
    if (error == EEXIST) return fail(ifExists, path, "exists already; it is left as it is");
    return failCall(Problem::kWriteFailed, path, "cannot be created", error);
  }
  // The file is ours from here: a failure removes it, so a retry can create it.
  TemporaryName created(path);
  if (int e = fillAndFlush(file, bytes, mode)) return failCall(Problem::kWriteFailed, path, "cannot be written", e);
  // Still before keep(): when the folder cannot be flushed, the new file is removed again.
  if (int e = syncFolder(parentOf(path))) return failCall(Problem::kWriteFailed, parentOf(path), "cannot be flushed", e);
  created.keep();
  return Done{};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (int e = retryOnInterrupt([&] { return kernel().renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0); }))
    return failCall(Problem::kWriteFailed, from, "cannot be renamed", e);
  return Done{};
}

Status removeFile(const std::string& path) {
  int e = retryOnInterrupt([&] { return kernel().unlinkat(AT_FDCWD, path.c_str(), 0); });
  if (e != 0 && e != ENOENT) return failCall(Problem::kWriteFailed, path, "cannot be removed", e);
  return Done{};
}

Status removeFileDurably(const std::string& path) {
  if (Status removed = removeFile(path); !removed) return removed;
  // Runs even when the file was gone already, since an earlier removal may not have reached the
  // disk.
  if (int e = syncFolder(parentOf(path))) return failCall(Problem::kWriteFailed, parentOf(path), "cannot be flushed", e);
  return Done{};
}

Status syncPath(const std::string& path) {
  Fd file(openPath(path, O_RDONLY, 0));
  if (!file.valid()) return failCall(Problem::kWriteFailed, path, "cannot be opened", errno);
  if (int e = flush(file.get())) return failCall(Problem::kWriteFailed, path, "cannot be flushed", e);
  return Done{};
}

}  // namespace ksnfs
