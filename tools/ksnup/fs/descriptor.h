// Owners of what the kernel hands out: a descriptor, closed when its owner
// goes, and a listing of a folder's names.
#ifndef KSNUP_TOOLS_FS_DESCRIPTOR_H_
#define KSNUP_TOOLS_FS_DESCRIPTOR_H_

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace ksnfs {

// Calls `call` (a system call's wrapper returning -1 with errno) again after
// EINTR; 0, or the errno of its failure.
template <typename Call>
int retryOnInterrupt(Call call) {
  long result;
  do {
    result = static_cast<long>(call());
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

// openat through the kernel table with O_CLOEXEC added, made again after
// EINTR: the descriptor, or -1 with errno.
int openRetrying(int folder, const char* name, int flags, mode_t mode);

// Owns one descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes now; the close's errno (0 when it went well: a write error can
  // show only here on some file systems).
  int close();

 private:
  int fd_ = -1;
};

// The names of one folder, read through a descriptor of its own (opened
// from the folder's, so the caller's descriptor and its position stay as
// they were). "." and ".." are left out.
class FolderListing {
 public:
  explicit FolderListing(int folderFd);
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  // False when the folder could not be opened (errno says why).
  bool valid() const { return fd_.valid(); }
  // The next name, or null at the end; `*error` becomes errno when the
  // listing failed.
  const char* next(int* error);

 private:
  Fd fd_;
  std::unique_ptr<char[]> records_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_DESCRIPTOR_H_
