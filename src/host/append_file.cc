// Line appends with one write(2) per line on an O_APPEND descriptor.
#include "host/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace host {
namespace {

// Lines up to this size are assembled on the stack; a longer one (rare: a
// log text of several kilobytes) takes one heap buffer.
constexpr std::size_t kStackLine = 4096;

// The descriptor of one append, closed when the append ends.
class AppendDescriptor {
 public:
  explicit AppendDescriptor(const char* path) {
    do {
      fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~AppendDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendDescriptor(const AppendDescriptor&) = delete;
  AppendDescriptor& operator=(const AppendDescriptor&) = delete;

  bool isOpen() const { return fd_ >= 0; }

  // A regular file takes an O_APPEND write whole, so one call suffices;
  // a short count (full disk) is a failure, not something to continue.
  bool writeAll(const char* data, std::size_t size) const {
    for (;;) {
      ssize_t n = ::write(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n) == size;
      if (errno != EINTR) return false;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

bool appendLine(const char* path, std::string_view line) noexcept {
  if (path == nullptr || *path == '\0') return false;
  AppendDescriptor file(path);
  if (!file.isOpen()) return false;

  // The LF travels in the same write as the text: two writes would let
  // another process's line slip in between.
  std::size_t size = line.size() + 1;
  char stackBuffer[kStackLine];
  std::unique_ptr<char[]> heapBuffer;
  char* buffer = stackBuffer;
  if (size > kStackLine) {
    heapBuffer.reset(new (std::nothrow) char[size]);
    if (!heapBuffer) return false;
    buffer = heapBuffer.get();
  }
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = '\n';
  return file.writeAll(buffer, size);
}

}  // namespace host
