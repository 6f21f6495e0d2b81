// Reading files: an owned descriptor, opening an existing file by its
// Windows-form path, and the reads and seeks the package list reader makes
// on a descriptor its caller owns. Every read retries after EINTR.
#ifndef KSNUP_HOST_FILE_IO_H_
#define KSNUP_HOST_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// Owns one open descriptor and closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading, shared with other readers and
// not inherited by child processes (CreateFileA with OPEN_EXISTING,
// FILE_SHARE_READ and no inheritance). Invalid when the path is refused, the
// file is missing, or it is no regular file (a folder, a pipe, a device).
FileDescriptor openExistingFile(std::string_view windowsPath);

// What readSmallFile found.
enum class SmallFileResult { kRead, kMissing, kNotRegular, kTooLarge, kFailed };

// Reads the regular file at the host path `path` whole into `contents` when
// it holds at most `limit` bytes. The open never blocks (a FIFO or a device
// of that name is refused, not waited on) and nothing but a regular file is
// read. `contents` is empty unless the result is kRead. Never throws: a
// buffer that cannot be had is kFailed.
SmallFileResult readSmallFile(const char* path, std::size_t limit, std::string* contents) noexcept;

// One read request: the bytes delivered (0 at the end of the file), or -1.
ssize_t readSome(int fd, void* buffer, std::size_t size);
// Reads until `size` bytes or the end of the file, as ReadFile does on a
// file: the bytes delivered, or -1 when a read fails.
ssize_t readFully(int fd, void* buffer, std::size_t size);
// True when the descriptor's position can be moved (a file, not a pipe).
bool canSeek(int fd);
// Moves the position by `delta` bytes; false when that fails.
bool movePosition(int fd, int64_t delta);

// One byte lock of the open file description (F_RDLCK, F_WRLCK or
// F_UNLCK); `wait` blocks until it is had. Interrupted waits are taken up
// again. False with errno when it could not be had.
bool lockByte(int fd, long byte, short type, bool wait);

}  // namespace host

#endif  // KSNUP_HOST_FILE_IO_H_
