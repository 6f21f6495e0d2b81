// Copying a source file to its staged name.
#include "file_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "file_ops.h"

namespace update {
namespace {

constexpr std::size_t kChunk = 8u << 20;         // one copy_file_range request
constexpr std::size_t kFallbackBuffer = 1u << 18;  // read/write across file systems

bool samePlannedState(const struct stat& st, const FileCopy& copy) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == copy.size &&
         st.st_mtim.tv_sec == copy.modifiedSeconds && st.st_mtim.tv_nsec == copy.modifiedNanoseconds;
}

// Copies until the source's end; the bytes written, or -errno.
int64_t copyData(int from, int to, std::atomic<uint64_t>* bytesDone) {
  int64_t written = 0;
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                           errno == EOPNOTSUPP || errno == EBADF)) {
        kernelCopy = false;
        break;
      }
      return -errno;
    }
    if (n == 0) return written;
    written += n;
    bytesDone->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  if (kernelCopy) return written;
  static thread_local std::vector<char> buffer(kFallbackBuffer);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return written;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      done += w;
    }
    written += n;
    bytesDone->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

}  // namespace

std::string stageFile(const FileCopy& copy, const std::string& staged, bool syncData,
                      std::atomic<uint64_t>* bytesDone) {
  Fd source(::open(copy.sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!source.valid()) return describeError("cannot open the source file", copy.sourcePath, errno);
  struct stat before;
  if (::fstat(source.get(), &before) != 0 || !samePlannedState(before, copy)) {
    return "the source file \"" + copy.sourcePath + "\" changed after the plan was made";
  }
  Fd target(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!target.valid()) return describeError("cannot create the staged file", staged, errno);
  int64_t written = copyData(source.get(), target.get(), bytesDone);
  if (written < 0) {
    return describeError("cannot copy \"" + copy.sourcePath + "\" to", staged,
                         static_cast<int>(-written));
  }
  struct stat after;
  if (::fstat(source.get(), &after) != 0 || !samePlannedState(after, copy) ||
      static_cast<uint64_t>(written) != copy.size) {
    return "the source file \"" + copy.sourcePath + "\" changed while it was copied";
  }
  struct stat copied;
  if (::fstat(target.get(), &copied) != 0 || static_cast<uint64_t>(copied.st_size) != copy.size) {
    return "the staged file \"" + staged + "\" does not have the source's size";
  }
  if (::fchmod(target.get(), copy.mode & 07777) != 0) {
    return describeError("cannot set the mode of", staged, errno);
  }
  const struct timespec times[2] = {before.st_atim,
                                    {copy.modifiedSeconds, copy.modifiedNanoseconds}};
  if (::futimens(target.get(), times) != 0) {
    return describeError("cannot set the last-write time of", staged, errno);
  }
  if (syncData && ::fsync(target.get()) != 0) {
    return describeError("cannot make durable", staged, errno);
  }
  if (int error = target.close()) return describeError("cannot write", staged, error);
  return {};
}

}  // namespace update
