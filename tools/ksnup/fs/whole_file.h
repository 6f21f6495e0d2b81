// Reading a file that decides something: once, whole, with a limit, and
// never waiting on a pipe put in its place.
#ifndef KSNUP_TOOLS_FS_WHOLE_FILE_H_
#define KSNUP_TOOLS_FS_WHOLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/descriptor.h"
#include "fs/status.h"

namespace ksnfs {

// Reads a regular file of at most `limit` bytes. It is opened without
// waiting, so a named pipe put in its place fails instead of hanging the
// reader. A file that is not there fails with `ifMissing`; one that is
// larger than the limit, not a regular file or unreadable fails with
// kUnreadable. A file of a source folder, or one of the program's own
// records, is read with kRefuseLinks: a symlink in its place is never
// followed (kUnsupportedFile).
enum class Links { kFollow, kRefuseLinks };
Result<std::string> readWholeFile(const std::string& path, std::size_t limit, Problem ifMissing,
                                  Links links = Links::kFollow);

// The rest of the open regular file `fd` of `size` bytes, at most `limit`
// of them (the file may grow while it is read; the limit holds for what is
// read). `path` names it in a failure.
Result<std::string> readOpenFile(int fd, uint64_t size, const std::string& path, std::size_t limit);

// A file opened for reading, closed when it goes. Symlinks are not followed,
// and a named pipe fails its first read instead of waiting for a writer.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  bool isOpen() const { return fd_.valid(); }
  // Reads up to `size` bytes: the count, 0 at the end, -1 on an error.
  long read(unsigned char* buffer, std::size_t size);
  // What the last failed open or read met, in words.
  std::string errorText() const;

 private:
  Fd fd_;
  int error_ = 0;
};

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_WHOLE_FILE_H_
