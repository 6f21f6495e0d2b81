// File states and the words for a failed call (file_state.h).
#include "fs/file_state.h"

#include <fcntl.h>

#include "fs/kernel.h"
#include "fs/status.h"

namespace ksnfs {

// Copies what one stat call saw into a FileState, and builds paths and error texts as plain string
// work that never asks the file system.
FileState stateOf(const struct stat& st) {
  FileState state;
  state.exists = true;
  state.isFile = S_ISREG(st.st_mode);
  state.isFolder = S_ISDIR(st.st_mode);
  state.isSymlink = S_ISLNK(st.st_mode);
  state.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  state.modifiedSeconds = st.st_mtim.tv_sec;
  state.modifiedNanoseconds = st.st_mtim.tv_nsec;
  state.mode = st.st_mode & 07777;
  state.device = st.st_dev;
  return state;
}

FileState stateOfPath(const std::string& path) {
  struct stat st;
  // Flags of 0 follow links, so a dangling link gives the default state, with `exists` false.
  if (kernel().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return {};
  return stateOf(st);
}

std::string describeError(const std::string& what, const std::string& path, int error) {
  return what + " \"" + path + "\": " + errorText(error);
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Cutting at slash 0 would leave an empty string for "/a"; a bare "a" has no slash and gives "."
  // above.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace ksnfs
