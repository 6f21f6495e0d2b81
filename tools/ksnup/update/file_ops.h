// The file work of the update program on host paths: an owned descriptor,
// stat results in the form the engine compares, and the small steps the
// staging and the commit are made of (each retries after EINTR and reports
// errno through its result).
#ifndef KSNUP_TOOLS_UPDATE_FILE_OPS_H_
#define KSNUP_TOOLS_UPDATE_FILE_OPS_H_

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "ksnup/find_data.h"

namespace update {

// Calls `call` (a system call's wrapper returning -1 with errno) again after
// EINTR; 0, or the errno of its failure.
template <typename Call>
int retryOnInterrupt(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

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
  // Closes now; the close's errno (0 when it went well).
  int close();

 private:
  int fd_ = -1;
};

// The parts of a file's state the engine looks at.
struct FileState {
  bool exists = false;
  bool isFile = false;    // a regular file
  bool isFolder = false;
  bool isSymlink = false; // only from a state that does not follow links
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  uint32_t mode = 0;
  dev_t device = 0;
};
FileState stateOf(const struct stat& st);
// stat, following links; exists false when the path is not there (any error).
FileState stateOfPath(const std::string& path);

// A search record for the library's comparisons and byte totals.
WIN32_FIND_DATAA findDataOf(const FileState& state);

// "<what> \"<path>\": <strerror(error)>".
std::string describeError(const std::string& what, const std::string& path, int error);

// 0 or errno.
int renameFile(const std::string& from, const std::string& to);
int removeFile(const std::string& path);   // ENOENT counts as done
int syncPath(const std::string& path);     // fsync of a file or folder
// The host folder that holds `path` ("/a/b" gives "/a"; "/a" gives "/").
std::string parentOf(const std::string& path);
std::string baseNameOf(const std::string& path);
// Free bytes for this user on the file system of `path` or of its nearest
// existing ancestor.
uint64_t freeSpaceAt(const std::string& path);
// Writes the whole text to a new file (replacing one of the name) and makes
// it durable; 0 or errno.
int writeDurably(const std::string& path, const std::string& text);
// Appends the text and makes the file's data durable; 0 or errno.
int appendDurably(const std::string& path, const std::string& text);
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_FILE_OPS_H_
