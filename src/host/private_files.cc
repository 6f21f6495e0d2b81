// Narrowing the modes of the user's own folders and files; the read-only
// mount test.
#include "host/private_files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host/paths.h"

namespace host {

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
  // lstat looks at the name itself, so a symbolic link is not S_ISREG and is left alone.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0600) chmod(path.c_str(), 0600);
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
