// Windows-form paths on the host file system: the drive map.
//
// The library's logic speaks Windows paths ("C:\dir\file",
// "\\server\share\dir"); this is the one place where they become host paths.
// The roots live in the folder "drives" of the configuration folder:
//   drives/c    a symlink (or folder) standing for drive C: "C:\a\b" is
//               drives/c/a/b; letters are looked up in lower case;
//   drives/unc  the folder (or a symlink to it) that holds the network:
//               "\\server\share\a" is drives/unc/server/share/a;
//   drive Z     maps to "/" while drives/z does not exist.
// A drive without an entry (or whose entry does not lead to a folder) is a
// missing drive: nothing is found on it and nothing can be created.
//
// Backslash is the only separator, stepped by the active code page so that
// the second byte of a double-byte character never splits a name. Empty
// components ("C:\a\\b") are skipped as Windows does. A component that
// would be "." or "..", or that holds '/' or NUL, is refused so that no path
// climbs out of its drive root by its own text; a symlink the user placed
// inside a drive is followed, as links are. Paths of any other form (relative, "\dir",
// "C:dir") are refused too: there is no current directory to resolve them.
#ifndef KSNUP_HOST_WINDOWS_PATH_H_
#define KSNUP_HOST_WINDOWS_PATH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/code_page.h"

namespace host {

struct MappedPath {
  std::string root;                     // host folder of the drive or of the UNC root
  std::vector<std::string> components;  // below the root; for UNC: server, share, ...
  std::size_t rootDepth = 0;            // components that name no file: 0, or 2 for UNC
  bool trailingSeparator = false;       // the Windows text ends with a backslash

  // The host path of the whole Windows path.
  std::string hostPath() const;
  // The host path without the last component (the folder that holds it).
  std::string parentHostPath() const;
  // A drive root, a UNC server or a share itself: a place with no name of
  // its own, which a search by name never finds and creation never makes.
  bool isRoot() const { return components.size() <= rootDepth; }
};

// The host folder of the configuration's drive map.
std::string driveMapFolder();
// The host folder that stands for a drive letter (either case), or nothing
// for a letter that is no letter or a drive that is not mapped.
std::optional<std::string> driveRoot(char letter);
// The host folder that holds the servers of UNC paths, or nothing.
std::optional<std::string> uncRoot();

// The host form of a Windows path, or nothing when the path is refused or
// its drive is missing. Scans with the given code page.
std::optional<MappedPath> mapWindowsPath(std::string_view windowsPath, const CodePage& codePage);
// The same with the active code page.
std::optional<MappedPath> mapWindowsPath(std::string_view windowsPath);

}  // namespace host

#endif  // KSNUP_HOST_WINDOWS_PATH_H_
