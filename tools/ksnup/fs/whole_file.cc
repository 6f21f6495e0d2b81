// Whole-file reads with a limit (whole_file.h).
#include "fs/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs/kernel.h"

namespace ksnfs {

// Reads files into memory under a limit, or piece by piece through InputFile; both ways retry a
// read that a signal interrupts. readWholeFile opens and checks a file, then hands the descriptor
// to readOpenFile, which reads from the current position to the end and leaves closing to its
// caller. InputFile checks neither the kind nor the size of what it opens.
Result<std::string> readOpenFile(int fd, uint64_t size, const std::string& path, std::size_t limit) {
  const auto tooLarge = [&] {
    return fail(Problem::kUnreadable, path, "is larger than " + std::to_string(limit) + " bytes");
  };
  // Refused before the reserve below, so a huge reported size never becomes an allocation.
  if (size > limit) return tooLarge();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    ssize_t n = kernel().read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failCall(Problem::kUnreadable, path, "cannot be read", errno);
    if (n == 0) break;
    // Counts what was really read, as `size` may be out of date: with a limit of 70000, a first
    // read of 65536 leaves room for 4464 more bytes, and 4465 fail.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return tooLarge();
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit, Problem ifMissing,
                                  Links links) {
  const int noFollow = links == Links::kRefuseLinks ? O_NOFOLLOW : 0;
  const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | noFollow, 0);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return fail(ifMissing, path, "not found");
    // When links are followed, ELOOP means too many of them on the way, which is reported as a
    // failed open below.
    if (error == ELOOP && noFollow != 0)
      return fail(Problem::kUnsupportedFile, path, "is a symlink, which is never followed");
    return failCall(Problem::kUnreadable, path, "cannot be opened", error);
  }
  Fd file(fd);
  struct stat st;
  // Asks the descriptor and not the path, so the answer holds for the file that is read even if
  // the path is replaced meanwhile.
  if (kernel().fstat(fd, &st) != 0) return failCall(Problem::kUnreadable, path, "cannot be read", errno);
  if (!S_ISREG(st.st_mode)) return fail(Problem::kUnreadable, path, "is not a regular file");
  return readOpenFile(fd, static_cast<uint64_t>(st.st_size), path, limit);
}

InputFile::InputFile(const std::string& path) {
  const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) error_ = errno;
  fd_ = Fd(fd);
}

std::string InputFile::errorText() const {
  if (error_ == ELOOP) return "is a symlink";
  return ksnfs::errorText(error_);
}

long InputFile::read(unsigned char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = kernel().read(fd_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // A later success does not clear error_, so errorText() is meaningful only after a failed open
    // or a -1.
    if (n < 0) error_ = errno;
    return static_cast<long>(n);
  }
}

}  // namespace ksnfs
