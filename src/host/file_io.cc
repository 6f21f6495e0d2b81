// Descriptors, opening by Windows-form path, and EINTR-safe reads.
#include "host/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "host/windows_path.h"

namespace host {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

FileDescriptor openExistingFile(std::string_view windowsPath) {
  std::optional<MappedPath> mapped = mapWindowsPath(windowsPath);
  if (!mapped || mapped->isRoot() || mapped->trailingSeparator) return FileDescriptor();
  // O_NONBLOCK keeps a FIFO of that name from blocking the open; it is
  // refused below, and on a regular file the flag changes nothing.
  int fd;
  do {
    fd = open(mapped->hostPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  FileDescriptor file(fd);
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileDescriptor();
  return file;
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t readFully(int fd, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = readSome(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool canSeek(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

bool movePosition(int fd, int64_t delta) {
  return lseek(fd, static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

}  // namespace host
