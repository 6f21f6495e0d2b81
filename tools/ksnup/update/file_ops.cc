// File steps of the update program on host paths.
#include "update/file_ops.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ksnup/host_path.h"

namespace update {

// Wraps POSIX calls for durable files: an owning descriptor, stat results turned into plain state
// and then into a search record, path splitting, and whole-file reads and writes. Errors come back
// as errno values, with 0 for success, or as an empty state or optional. Both writers go through
// writeAll, then flush, then close, and report the first step that fails.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so one object owns the descriptor; the self check keeps an object from
// closing its own.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // The member is cleared before the close so that the destructor cannot close the number again
  // after another open has reused it.
  int fd = fd_;
  fd_ = -1;
  // close is not retried: the descriptor is gone whatever it says.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

FileState stateOf(const struct stat& st) {
  FileState state;
  state.exists = true;
  state.isFile = S_ISREG(st.st_mode);
  state.isFolder = S_ISDIR(st.st_mode);
  state.isSymlink = S_ISLNK(st.st_mode);
  state.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  state.modifiedSeconds = st.st_mtim.tv_sec;
  state.modifiedNanoseconds = st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which the flags
  // above hold.
  state.mode = st.st_mode & 07777;
  state.device = st.st_dev;
  return state;
}

FileState stateOfPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return stateOf(st);
}

WIN32_FIND_DATAA findDataOf(const FileState& state) {
  WIN32_FIND_DATAA record{};
  record.dwFileAttributes = state.isFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  // The size is split into 32-bit halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
  record.nFileSizeHigh = static_cast<uint32_t>(state.size >> 32);
  record.nFileSizeLow = static_cast<uint32_t>(state.size);
  record.ftLastWriteTime = fileTimeFromHostTime(state.modifiedSeconds, state.modifiedNanoseconds);
  return record;
}

std::string describeError(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\": " + std::strerror(error);
}

int renameFile(const std::string& from, const std::string& to) {
  return retryOnInterrupt([&] { return ::rename(from.c_str(), to.c_str()); });
}

int removeFile(const std::string& path) {
  int error = retryOnInterrupt([&] { return ::unlink(path.c_str()); });
  return error == ENOENT ? 0 : error;
}

int syncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return retryOnInterrupt([&] { return ::fsync(fd.get()); });
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/a" would give an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t freeSpaceAt(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(at.c_str(), &vfs) == 0) {
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    // parentOf shortens the path until it reaches one of these two, which ends the loop.
    if (at == "/" || at == ".") return 0;
    at = parentOf(at);
  }
}

namespace {

// Writes all of `text` to `fd`; 0 or the error number.
int writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than offered: after 4 of 10, the next call offers the remaining
    // 6.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int writeDurably(const std::string& path, const std::string& text) {
  // An existing file is emptied at once, so a later failure can leave it partly written. The mode
  // applies only to a newly created file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return errno;
  if (int e = writeAll(fd.get(), text)) return e;
  if (int e = retryOnInterrupt([&] { return ::fsync(fd.get()); })) return e;
  // Closed explicitly because the destructor would drop the error.
  return fd.close();
}

int appendDurably(const std::string& path, const std::string& text) {
  // Without O_CREAT, a missing file is an error here.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno;
  if (int e = writeAll(fd.get(), text)) return e;
  if (int e = retryOnInterrupt([&] { return ::fdatasync(fd.get()); })) return e;
  return fd.close();
}

std::optional<std::string> readWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Text read so far is dropped; an empty file gives an empty string instead.
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace update
