// Per-user folders after the XDG base directories, and the program's path.
#include "host/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "host/system_calls.h"

namespace host {
namespace {

// An XDG variable counts only when it holds an absolute path.
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] == '/') ? value : nullptr;
}

std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
  if (const char* base = absoluteVariable(variable)) return std::string(base) + "/kestrin";
  return homeFolder() + fallbackBelowHome + "/kestrin";
}

}  // namespace

std::string homeFolder() {
  if (const char* home = absoluteVariable("HOME")) return home;
  // The reentrant form: every store call asks for its folder, from any
  // thread, and getpwuid's one static record would be shared by all of them.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd record;
    passwd* entry = nullptr;
    int error = getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &entry);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 && entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
  }
}

std::string configFolder() { return xdgFolder("XDG_CONFIG_HOME", "/.config"); }
std::string stateFolder() { return xdgFolder("XDG_STATE_HOME", "/.local/state"); }

bool makeFolders(const std::string& path, unsigned mode) {
  struct stat st;
  if (systemCalls().stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), mode))
    return false;
  if (systemCalls().mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return errno == EEXIST && systemCalls().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string programPath(std::size_t limit) {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.size() > limit) path.resize(limit);
  return path;
}

}  // namespace host
