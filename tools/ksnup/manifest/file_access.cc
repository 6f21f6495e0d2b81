// POSIX file work of the manifest library. Every call retries after EINTR;
// every descriptor is closed by its owner below.
#include "manifest/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace ksnmanifest {
namespace {

// Thread-safe, unlike strerror: files are hashed on several threads.
std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// One descriptor, closed on every way out.
class Descriptor {
 public:
  // Takes over `fd`. A negative one from a failed open is allowed, and the destructor then has
  // nothing to close.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and says whether the close succeeded (a write error can
  // show only here on some file systems).
  bool close() {
    // The member is cleared before the close, whatever its outcome, so the destructor cannot close
    // the number again; by then another thread may have been given the same number for a file of
    // its own.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The folder whose entry a rename, creation or removal changes: "a/b" gives "a", "/b" gives "/"
// and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A single write may take only part of the bytes, so the view is shortened by what was taken until
// it is empty. Empty input succeeds without a call.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure too, or the loop could go round forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushing a file does not make its name durable. The folder has to be flushed as well after a
// file is created, renamed or removed, or a crash may undo that change.
bool syncFolder(const std::string& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

// The temporary file of an atomic write, removed unless it was renamed.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  ~TemporaryName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  // An empty path is the mark that nothing is left to remove.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// A folder's entries, read from a descriptor of its own; closed when it goes.
class FolderEntries {
 public:
  explicit FolderEntries(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) ::close(fd);
  }
  ~FolderEntries() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;
  bool isOpen() const { return dir_ != nullptr; }
  // The next name; false at the end, or on an error with errno set.
  bool next(std::string* name) {
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) return false;
    *name = entry->d_name;
    return true;
  }

 private:
  DIR* dir_;
};

// Whether a folder, by what `st` says of it, is one only this user can change.
Status privateFolderStatus(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return fail(Problem::kTrustStoreUnsafe, path, "is not a folder");
  if (st.st_uid != ::geteuid())
    return fail(Problem::kTrustStoreUnsafe, path, "belongs to another user");
  if ((st.st_mode & 022) != 0)
    return fail(Problem::kTrustStoreUnsafe, path, "can be changed by other users");
  return Done{};
}

// The rest of an open regular file of `size` bytes, at most `limit` of them.
Result<std::string> readOpenFile(int fd, std::uint64_t size, const std::string& path,
                                 std::size_t limit) {
  if (size > limit)
    return fail(Problem::kUnreadable, path, "is larger than " + std::to_string(limit) + " bytes");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Problem::kUnreadable, path, "cannot be read: " + errorText(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read; the limit holds for what is read.
    if (bytes.size() > limit)
      return fail(Problem::kUnreadable, path, "is larger than " + std::to_string(limit) + " bytes");
  }
  return bytes;
}

// Why an entry of a private folder is not to be read, by what `st` says of
// it; empty when it is a regular file only this user can change.
std::string unsafeEntryReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symlink";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "is owned by another user";
  if ((st.st_mode & 022) != 0) return "is writable by others";
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t limit, Problem ifMissing,
                                  Links links) {
  int fd;
  const int noFollow = links == Links::kRefuseLinks ? O_NOFOLLOW : 0;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return fail(ifMissing, path, "not found");
    if (error == ELOOP && noFollow != 0)
      return fail(Problem::kUnsupportedFile, path, "is a symlink, which is never followed");
    return fail(Problem::kUnreadable, path, "cannot be opened: " + errorText(error));
  }
  Descriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Problem::kUnreadable, path, "cannot be read: " + errorText(errno));
  if (!S_ISREG(st.st_mode)) return fail(Problem::kUnreadable, path, "is not a regular file");
  return readOpenFile(fd, static_cast<std::uint64_t>(st.st_size), path, limit);
}

Result<StagedFile> StagedFile::write(const std::string& path, std::string_view bytes, unsigned mode) {
  // The temporary name lies in the folder of `path` because rename works only within one file
  // system. mkostemp overwrites the X characters in place, so `pattern` holds the real name
  // afterwards.
  std::string pattern = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(Problem::kWriteFailed, path, "cannot create a temporary file: " + errorText(errno));
  Descriptor file(fd);
  // Takes charge of the temporary name before the first step that can fail, so that the early
  // return below removes the file.
  StagedFile staged(path, pattern);
  // mkostemp creates the file with mode 0600, and fchmod then sets the exact mode, which the umask
  // does not affect. The flush must succeed before putInPlace() can rename, or a crash could leave
  // the new name with incomplete contents.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0 ||
      !file.close())
    return fail(Problem::kWriteFailed, path, "cannot be written: " + errorText(errno));
  return staged;
}

StagedFile::StagedFile(std::string path, std::string temporary)
    : path_(std::move(path)), temporary_(std::move(temporary)) {}

// The exchange leaves the source's temporary name surely empty, which a plain string move does not
// promise. Otherwise both destructors would unlink the same name.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Status StagedFile::putInPlace() {
  if (::rename(temporary_.c_str(), path_.c_str()) != 0)
    return fail(Problem::kWriteFailed, path_, "cannot be put in place: " + errorText(errno));
  // The temporary name is gone once renamed, so the destructor must not unlink it. A failure after
  // this point means that the new contents are in place but not known to be durable.
  temporary_.clear();
  if (!syncFolder(folderOf(path_)))
    return fail(Problem::kWriteFailed, folderOf(path_), "cannot be flushed: " + errorText(errno));
  return Done{};
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  Result<StagedFile> staged = StagedFile::write(path, bytes, mode);
  // If putInPlace() fails at its rename, the destructor of `staged` removes the temporary file.
  if (!staged) return staged.failure();
  return staged->putInPlace();
}

Status createExclusively(const std::string& path, std::string_view bytes, unsigned mode,
                         Problem ifExists) {
  int fd;
  do {
    // O_EXCL makes the check for an existing name and the creation one step, so of two callers
    // racing for the path only one succeeds.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    if (error == EEXIST) return fail(ifExists, path, "exists already; it is left as it is");
    return fail(Problem::kWriteFailed, path, "cannot be created: " + errorText(error));
  }
  Descriptor file(fd);
  // The file is ours from here: a failure removes it, so a retry can create it.
  TemporaryName created(path);
  // The mode given to open is narrowed by the umask, so it is set again here exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0 ||
      !file.close())
    return fail(Problem::kWriteFailed, path, "cannot be written: " + errorText(errno));
  if (!syncFolder(folderOf(path)))
    return fail(Problem::kWriteFailed, folderOf(path), "cannot be flushed: " + errorText(errno));
  // Comes only after the folder is flushed: until then each failing return removes the new file.
  created.keep();
  return Done{};
}

Status removeFileDurably(const std::string& path) {
  // A file that is already gone still leads to the flush below, since an earlier removal may not
  // have reached the disk.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Problem::kWriteFailed, path, "cannot be removed: " + errorText(errno));
  if (!syncFolder(folderOf(path)))
    return fail(Problem::kWriteFailed, folderOf(path), "cannot be flushed: " + errorText(errno));
  return Done{};
}

Status makePrivateFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    std::string parent = folderOf(path);
    if (parent != path && parent != "/" && parent != ".") {
      Status made = makePrivateFolder(parent);
      if (!made) return made;
    }
    // Another process may create the folder after the lstat above. That is accepted here, and the
    // second lstat finds out what is there now.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Problem::kWriteFailed, path, "cannot be created: " + errorText(errno));
    if (::lstat(path.c_str(), &st) != 0)
      return fail(Problem::kWriteFailed, path, "cannot be created: " + errorText(errno));
  }
  // lstat does not follow links, so a symlink is refused here even if it leads to a folder.
  if (!S_ISDIR(st.st_mode)) return fail(Problem::kWriteFailed, path, "is not a folder");
  // The mask includes the setuid, setgid and sticky bits, so a folder of mode 02700 is also set to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return fail(Problem::kWriteFailed, path, "cannot be made private: " + errorText(errno));
  return Done{};
}

Result<PrivateFiles> readPrivateFiles(const std::string& folder, std::string_view suffix,
                                      std::size_t limit) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return PrivateFiles{};
    if (error == ELOOP || error == ENOTDIR)
      return fail(Problem::kTrustStoreUnsafe, folder, "is not a folder");
    return fail(Problem::kUnreadable, folder, "cannot be opened: " + errorText(error));
  }
  Descriptor dir(fd);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0)
    return fail(Problem::kUnreadable, folder, "cannot be read: " + errorText(errno));
  Status safe = privateFolderStatus(st, folder);
  if (!safe) return safe.failure();

  // The names come through a descriptor of their own (the stream owns it);
  // every file is opened relative to `dir`, the folder that was checked.
  FolderEntries entries(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!entries.isOpen())
    return fail(Problem::kUnreadable, folder, "cannot be read: " + errorText(errno));
  std::vector<std::string> names;
  for (std::string name; entries.next(&name);) {
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  if (errno != 0) return fail(Problem::kUnreadable, folder, "cannot be read: " + errorText(errno));
  std::sort(names.begin(), names.end());

  PrivateFiles found;
  auto unreadable = [&found](const std::string& path, const std::string& what, int error) {
    found.files.push_back({path, fail(Problem::kUnreadable, path, what + errorText(error))});
  };
  auto ignore = [&found](const std::string& path, std::string reason) {
    found.ignored.push_back(fail(Problem::kTrustStoreUnsafe, path, std::move(reason)));
  };
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // A first look, so that a device or a pipe is never opened; the verdict
    // is what fstat says of the file that was opened.
    struct stat look;
    if (::fstatat(dir.get(), name.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) unreadable(path, "cannot be read: ", errno);  // else gone meanwhile
      continue;
    }
    if (!S_ISREG(look.st_mode)) {
      ignore(path, unsafeEntryReason(look));
      continue;
    }
    int file;
    do {
      file = ::openat(dir.get(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
      const int error = errno;
      if (error == ELOOP) {
        ignore(path, "is a symlink");  // put in the file's place since the first look
      } else if (error != ENOENT) {
        unreadable(path, "cannot be opened: ", error);
      }
      continue;
    }
    Descriptor opened(file);
    struct stat is;
    if (::fstat(opened.get(), &is) != 0) {
      unreadable(path, "cannot be read: ", errno);
      continue;
    }
    if (std::string reason = unsafeEntryReason(is); !reason.empty()) {
      ignore(path, std::move(reason));
      continue;
    }
    found.files.push_back(
        {path, readOpenFile(opened.get(), static_cast<std::uint64_t>(is.st_size), path, limit)});
  }
  return found;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type, which st_mode holds in its higher bits.
  return static_cast<int>(st.st_mode & 07777);
}

InputFile::InputFile(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  // A constructor has no result to return, so the error is kept for errorText(), and the negative
  // descriptor makes isOpen() false.
  if (fd_ < 0) error_ = errno;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InputFile::errorText() const {
  // O_NOFOLLOW makes open fail with ELOOP on a symlink, whose usual message about too many levels
  // of links would mislead here.
  if (error_ == ELOOP) return "is a symlink";
  return ksnmanifest::errorText(error_);
}

long InputFile::read(unsigned char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = errno;
    // The count may be less than `size` before the end of the file; only 0 marks the end, so
    // callers must go on reading until then.
    return static_cast<long>(n);
  }
}

}  // namespace ksnmanifest
