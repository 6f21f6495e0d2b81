// Narrowing the modes of the user's own folders and files, creating a
// private file, telling what stands at a path; the read-only mount test.
#include "host/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/file_io.h"
#include "host/paths.h"
#include "host/system_calls.h"

namespace host {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

// The mode of a private file: the owner's read and write bits as they were,
// nothing for anyone else.
mode_t narrowed(mode_t mode) { return mode & kPrivateFileMode; }

}  // namespace

bool makePrivateFolder(const std::string& path) {
  if (!makeFolders(path, 0700)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder found at 0755 is narrowed here. The result of chmod is not consulted, since true
  // promises a directory, not its mode.
  if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0700) chmod(path.c_str(), 0700);
  return true;
}

void makePrivateFile(const std::string& path) {
  struct stat st;
  if (systemCalls().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != narrowed(st.st_mode))
    chmod(path.c_str(), narrowed(st.st_mode));
}

int createPrivateFile(const std::string& path) {
  int fd;
  do {
    fd = systemCalls().open(path.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  FileDescriptor file(fd);
  // The umask may have taken the owner's own bits; the file is ours, just made.
  struct stat st;
  if (systemCalls().fstat(file.get(), &st) != 0) return errno;
  if ((st.st_mode & 0777) != kPrivateFileMode &&
      systemCalls().fchmod(file.get(), kPrivateFileMode) != 0)
    return errno;
  return 0;
}

FileKind fileKind(const std::string& path, int* error) {
  struct stat st;
  if (systemCalls().lstat(path.c_str(), &st) != 0) {
    *error = errno;
    return errno == ENOENT ? FileKind::kMissing : FileKind::kUnknown;
  }
  *error = 0;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return FileKind::kFile;
    case S_IFDIR: return FileKind::kFolder;
    case S_IFLNK: return FileKind::kSymbolicLink;
    case S_IFCHR: return FileKind::kCharacterDevice;
    case S_IFBLK: return FileKind::kBlockDevice;
    case S_IFIFO: return FileKind::kFifo;
    case S_IFSOCK: return FileKind::kSocket;
    default: return FileKind::kUnknown;
  }
}

std::string resolvedPath(const std::string& path, int* error) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    *error = errno;
    return {};
  }
  *error = 0;
  return buffer;
}

bool onReadOnlyFileSystem(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) == 0) return (fs.f_flag & ST_RDONLY) != 0;
  // Just one level up is tried: /a/b/c asks /a/b, while a bare name or /c gives false.
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  return statvfs(path.substr(0, slash).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace host
