// Line appends with one write(2) per line on an O_APPEND descriptor.
#include "host/append_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "host/system_calls.h"

namespace host {
namespace {

// Lines up to this size are assembled on the stack; a longer one (rare: a
// log text of several kilobytes) takes one heap buffer.
constexpr std::size_t kStackLine = 4096;

AppendResult resultOfErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return AppendResult::kDiskFull;
    case EFBIG: return AppendResult::kFileSizeLimit;
    case EIO: return AppendResult::kIoError;
    case ENOMEM: return AppendResult::kNoMemory;
    case ELOOP:  // O_NOFOLLOW met a symlink
    case EISDIR:
    case ENXIO:  // a FIFO without a reader, opened without blocking
      return AppendResult::kNotRegular;
    default: return AppendResult::kFailed;
  }
}

// The descriptor of one append, closed when the append ends.
class AppendDescriptor {
 public:
  AppendDescriptor(const char* path, LinkRule links) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == LinkRule::kRefuse) flags |= O_NOFOLLOW;
    do {
      fd_ = systemCalls().open(path, flags, 0600);
    } while (fd_ < 0 && errno == EINTR);
    openError_ = fd_ < 0 ? errno : 0;
  }
  ~AppendDescriptor() {
    if (fd_ >= 0) systemCalls().close(fd_);
  }
  AppendDescriptor(const AppendDescriptor&) = delete;
  AppendDescriptor& operator=(const AppendDescriptor&) = delete;

  // Why the file cannot take `size` more bytes, or kWritten when it can.
  AppendResult check(std::size_t size) const {
    if (fd_ < 0) {
      AppendResult why = resultOfErrno(openError_);
      return why == AppendResult::kFailed ? AppendResult::kCannotOpen : why;
    }
    struct stat st;
    if (systemCalls().fstat(fd_, &st) != 0) return resultOfErrno(errno);
    if (!S_ISREG(st.st_mode)) return AppendResult::kNotRegular;
    struct rlimit limit;
    if (systemCalls().getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(st.st_size) + size > limit.rlim_cur)
      return AppendResult::kFileSizeLimit;
    return AppendResult::kWritten;
  }

  // A regular file takes an O_APPEND write whole, so one call suffices;
  // a short count (full disk) is a failure, not something to continue.
  AppendResult writeAll(const char* data, std::size_t size) const {
    for (;;) {
      ssize_t n = systemCalls().write(fd_, data, size);
      if (n >= 0) {
        if (static_cast<std::size_t>(n) == size) return AppendResult::kWritten;
        if (n > 0) {
          const char lineEnd = '\n';
          systemCalls().write(fd_, &lineEnd, 1);
        }
        return AppendResult::kCutShort;
      }
      if (errno != EINTR) return resultOfErrno(errno);
    }
  }

 private:
  int fd_ = -1;
  int openError_ = 0;
};

}  // namespace

const char* describeAppendResult(AppendResult result) noexcept {
  switch (result) {
    case AppendResult::kWritten: return "written";
    case AppendResult::kCannotOpen: return "the file cannot be opened or created";
    case AppendResult::kNotRegular: return "not a regular file";
    case AppendResult::kDiskFull: return "disk full";
    case AppendResult::kFileSizeLimit: return "the file size limit of the process is reached";
    case AppendResult::kCutShort: return "disk full, the line was cut short";
    case AppendResult::kIoError: return "input/output error of the device";
    case AppendResult::kNoMemory: return "out of memory";
    case AppendResult::kFailed: return "the file refused the write";
  }
  return "the file refused the write";
}

AppendResult appendLine(const char* path, std::string_view line, LinkRule links) noexcept {
  if (path == nullptr || *path == '\0') return AppendResult::kCannotOpen;
  AppendDescriptor file(path, links);
  // The LF travels in the same write as the text: two writes would let
  // another process's line slip in between.
  std::size_t size = line.size() + 1;
  if (AppendResult why = file.check(size); why != AppendResult::kWritten) return why;

  char stackBuffer[kStackLine];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer = stackBuffer;
  if (size > kStackLine) {
    heapBuffer.reset(new (std::nothrow) char[size]);
    if (!heapBuffer) return AppendResult::kNoMemory;
    buffer = heapBuffer.get();
  }
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\n';
  return file.writeAll(buffer, size);
}

}  // namespace host
