// Fuzzes createDirectoryPath inside a drive map of temporary folders: drives
// C and Z and the UNC root (with the share \\server\share) are folders below
// one temporary root, so no path can reach the real file system. The first
// byte chooses the code page (932, 936 or 1252) and a prefix ("C:\",
// "\\server\share\" or none); the rest is the path. A path that gave 1 must
// give 1 again and change nothing, and nothing may appear beside the drive
// folders.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "ksnup/engine.h"

namespace {

namespace fs = std::filesystem;

std::string root;

void check(bool condition) {
  if (!condition) std::abort();
}

std::set<std::string> tree(const std::string& folder) {
  std::set<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    entries.insert(it->path().string());
  }
  return entries;
}

void freshDrives() {
  std::error_code ignored;
  for (const char* folder : {"/drive-c", "/drive-z", "/unc", "/state"})
    fs::remove_all(root + folder, ignored);
  fs::create_directories(root + "/drive-c");
  fs::create_directories(root + "/drive-z");
  fs::create_directories(root + "/unc/server/share");
  fs::create_directories(root + "/state");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/ksnup-fuzz-dirs-XXXXXX";
  check(mkdtemp(pattern) != nullptr);
  root = pattern;
  const std::string drives = root + "/config/kestrin/drives";
  fs::create_directories(drives);
  fs::create_directory_symlink(root + "/drive-c", drives + "/c");
  fs::create_directory_symlink(root + "/drive-z", drives + "/z");
  fs::create_directory_symlink(root + "/unc", drives + "/unc");
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/state").c_str(), 1);
  unsetenv("KSN_MESSAGE_CATALOG");
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 600) return 0;
  static const char* const kCodePages[] = {"932", "936", "1252"};
  static const char* const kPrefixes[] = {"C:\\", "\\\\server\\share\\", ""};
  setenv("KSN_ACP", kCodePages[data[0] % 3], 1);
  const std::string path =
      kPrefixes[(data[0] / 3) % 3] + std::string(reinterpret_cast<const char*>(data + 1), size - 1);

  freshDrives();
  const int32_t first = createDirectoryPath(ConfigString(path));
  check(first == 0 || first == 1);
  if (first == 1) {
    const std::set<std::string> before = tree(root + "/drive-c");
    const std::set<std::string> share = tree(root + "/unc");
    check(createDirectoryPath(ConfigString(path)) == 1);
    check(tree(root + "/drive-c") == before && tree(root + "/unc") == share);
  }
  // Everything made lies in the drive folders: the root holds nothing else.
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(root)) top.insert(entry.path().filename());
  check(top == (std::set<std::string>{"config", "drive-c", "drive-z", "state", "unc"}));
  return 0;
}
