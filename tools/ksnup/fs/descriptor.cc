// The owned descriptor and the folder listing (descriptor.h).
#include "fs/descriptor.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>

#include "fs/kernel.h"

namespace ksnfs {
namespace {

constexpr std::size_t kRecordBytes = 32768;

}  // namespace

// Returns the descriptor, or a negative value with errno left by the last attempt; only EINTR is
// retried.
int openRetrying(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = kernel().openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Fd::~Fd() {
  if (fd_ >= 0) kernel().close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) kernel().close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Returns 0 or an errno value. fd_ is cleared before the kernel call, so neither a second close()
// nor the destructor can close a number that has since been reused.
int Fd::close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  fd_ = -1;
  // close is not retried: the descriptor is gone whatever it says.
  return kernel().close(fd) == 0 || errno == EINTR ? 0 : errno;
}

FolderListing::FolderListing(int folderFd) {
  // Opening "." anew gives the listing its own read position, so it leaves folderFd's untouched.
  fd_ = Fd(openRetrying(folderFd, ".", O_RDONLY | O_DIRECTORY, 0));
}

// The name points into records_ and lasts only until a later call refills it. nullptr means end or
// failure; *error is written only on failure, so callers must zero it first.
const char* FolderListing::next(int* error) {
  for (;;) {
    if (offset_ >= filled_) {
      if (!records_) records_ = std::make_unique<char[]>(kRecordBytes);
      ssize_t n;
      do {
        n = kernel().getdents(fd_.get(), records_.get(), kRecordBytes);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) *error = errno;
        return nullptr;
      }
      filled_ = static_cast<std::size_t>(n);
      offset_ = 0;
    }
    // getdents64 gives records of the C library's dirent64 layout.
    const auto* record = reinterpret_cast<const struct dirent64*>(records_.get() + offset_);
    // Records vary in length; advancing before the name test lets skipped dot entries move on too.
    offset_ += record->d_reclen;
    const char* name = record->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) return name;
  }
}

}  // namespace ksnfs
