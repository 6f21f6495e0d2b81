// Descriptors, opening by Windows-form path, and EINTR-safe reads.
#include "host/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "host/system_calls.h"
#include "host/windows_path.h"

namespace host {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) systemCalls().close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which the
  // system may hand to another file.
  if (this != &other) {
    if (fd_ >= 0) systemCalls().close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Gives up ownership: the -1 left behind makes the destructor skip its close, so closing falls to
// the caller.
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
    fd = systemCalls().open(mapped->hostPath().c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  // Owned before the checks, so each refusal below also closes what was opened.
  FileDescriptor file(fd);
  struct stat st;
  // Checking the open descriptor rather than the path means the file examined is the one returned,
  // even if the name is replaced meanwhile.
  if (!file.valid() || systemCalls().fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return FileDescriptor();
  return file;
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = systemCalls().read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Collects short reads: for 10 bytes, a read of 6 is followed by a request for 4 at offset 6. An
// error after some bytes still gives -1, though the position has moved.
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

SmallFileResult readSmallFile(const char* path, std::size_t limit, std::string* contents) noexcept {
  contents->clear();
  int fd;
  do {
    fd = systemCalls().open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  FileDescriptor file(fd);
  // errno is still the one open left, as taking ownership makes no system call.
  if (!file.valid()) return errno == ENOENT ? SmallFileResult::kMissing : SmallFileResult::kFailed;
  struct stat st;
  if (systemCalls().fstat(file.get(), &st) != 0) return SmallFileResult::kFailed;
  if (!S_ISREG(st.st_mode)) return SmallFileResult::kNotRegular;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit)
    return SmallFileResult::kTooLarge;
  try {
    // One byte more than the limit tells a file that grew since fstat.
    contents->resize(static_cast<std::size_t>(st.st_size) + 1);
    // With a limit of 100 and a file of 100 bytes, 101 are requested; getting all 101 shows growth
    // past the limit.
    ssize_t n = readFully(file.get(), contents->data(), contents->size());
    if (n < 0) {
      contents->clear();
      return SmallFileResult::kFailed;
    }
    if (static_cast<std::size_t>(n) > limit) {
      contents->clear();
      return SmallFileResult::kTooLarge;
    }
    // Drops the spare byte, and the unfilled tail if the file shrank.
    contents->resize(static_cast<std::size_t>(n));
    return SmallFileResult::kRead;
  } catch (const std::bad_alloc&) {
    // An exception leaving this noexcept function would end the process.
    contents->clear();
    return SmallFileResult::kFailed;
  }
}

// Moving by zero leaves the position alone; a pipe fails with ESPIPE.
bool canSeek(int fd) { return systemCalls().lseek(fd, 0, SEEK_CUR) >= 0; }

bool movePosition(int fd, int64_t delta) {
  return systemCalls().lseek(fd, static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

// The lock belongs to the open file description, so duplicated descriptors share it, while a
// separate open of the same file conflicts even within one process.
bool lockByte(int fd, long byte, short type, bool wait) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = byte;
  request.l_len = 1;
  request.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (systemCalls().lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace host
