// The drive map: Windows drive and UNC paths onto host folders.
#include "host/windows_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "host/paths.h"

namespace host {
namespace {

// Maps a Windows path to a host root and a list of components. mapWindowsPath picks the UNC or the
// drive route from the first two characters; that route looks up its root in the drive map folder,
// then splits the rest at backslashes. MappedPath later joins root and components into a host
// path. A path of neither form, without a root or with a refused component gives nullopt.
bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat sees a dangling symlink as an entry, and an error other than ENOENT counts as existing
// too, so driveRoot falls back to "/" only when z is surely absent.
bool entryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A component that could climb out of its root, or name something else than
// itself on the host, is refused.
bool isAcceptableComponent(std::string_view component) {
  if (component == "." || component == "..") return false;
  // Splitting happens only at backslashes, so "a/../b" arrives as one component whose slashes the
  // host would follow.
  return component.find('/') == std::string_view::npos &&
         component.find('\0') == std::string_view::npos;
}

std::string joinBelow(const std::string& root, const std::vector<std::string>& components,
                      std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) {
    // A root of "/" already ends in a slash: with "usr" it gives "/usr", not "//usr".
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += components[i];
  }
  return path;
}

// Splits `text` from `pos` at backslashes into `out`, skipping empty
// components; false when a component is refused.
bool splitComponents(std::string_view text, std::size_t pos, const CodePage& codePage,
                     std::vector<std::string>* out) {
  while (pos < text.size()) {
    // The code page does the search because in double-byte code pages such as 932 a character's
    // second byte can equal a backslash.
    std::size_t end = codePage.find(text, '\\', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view component = text.substr(pos, end - pos);
    if (!component.empty()) {
      if (!isAcceptableComponent(component)) return false;
      out->emplace_back(component);
    }
    pos = end + 1;
  }
  return true;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<MappedPath> mapUncPath(std::string_view text, const CodePage& codePage) {
  std::optional<std::string> root = uncRoot();
  if (!root) return std::nullopt;
  MappedPath mapped;
  mapped.root = *root;
  mapped.rootDepth = 2;
  // Server and share are the first two components exactly; an empty one
  // ("\\\share", "\\server\\share") names no place.
  std::size_t pos = 2;
  // The loop also ends with the text: "\\server" passes with one component, although rootDepth is
  // 2.
  for (int part = 0; part < 2 && pos < text.size(); ++part) {
    std::size_t end = codePage.find(text, '\\', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view component = text.substr(pos, end - pos);
    if (component.empty() || !isAcceptableComponent(component)) return std::nullopt;
    mapped.components.emplace_back(component);
    pos = end + 1;
  }
  if (!splitComponents(text, pos, codePage, &mapped.components)) return std::nullopt;
  return mapped;
}

std::optional<MappedPath> mapDrivePath(std::string_view text, const CodePage& codePage) {
  if (text.size() > 2 && text[2] != '\\') return std::nullopt;  // "C:dir" is drive-relative
  std::optional<std::string> root = driveRoot(text[0]);
  if (!root) return std::nullopt;
  MappedPath mapped;
  mapped.root = *root;
  // Position 2 is the backslash after the colon, giving an empty component that is skipped; "C:"
  // alone maps to the root.
  if (!splitComponents(text, 2, codePage, &mapped.components)) return std::nullopt;
  return mapped;
}

}  // namespace

std::string MappedPath::hostPath() const { return joinBelow(root, components, components.size()); }

std::string MappedPath::parentHostPath() const {
  // Without components the parent is the root itself; the check keeps the unsigned size from
  // wrapping below zero.
  return joinBelow(root, components, components.empty() ? 0 : components.size() - 1);
}

std::string driveMapFolder() { return configFolder() + "/drives"; }

std::optional<std::string> driveRoot(char letter) {
  if (!isAsciiLetter(letter)) return std::nullopt;
  // Setting bit 0x20 lowers ASCII letters only ('C' 0x43 becomes 'c' 0x63), hence the check before
  // it.
  char lower = static_cast<char>(letter | 0x20);
  std::string entry = driveMapFolder() + "/" + lower;
  if (isFolder(entry)) return entry;
  if (lower == 'z' && !entryExists(entry)) return std::string("/");
  return std::nullopt;
}

std::optional<std::string> uncRoot() {
  std::string entry = driveMapFolder() + "/unc";
  if (isFolder(entry)) return entry;
  return std::nullopt;
}

std::optional<MappedPath> mapWindowsPath(std::string_view windowsPath, const CodePage& codePage) {
  if (windowsPath.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<MappedPath> mapped;
  if (windowsPath.size() >= 2 && windowsPath[0] == '\\' && windowsPath[1] == '\\') {
    mapped = mapUncPath(windowsPath, codePage);
  } else if (windowsPath.size() >= 2 && isAsciiLetter(windowsPath[0]) && windowsPath[1] == ':') {
    mapped = mapDrivePath(windowsPath, codePage);
  }
  if (mapped) {
    // Splitting drops the empty tail, so this flag alone tells "C:\dir\" (last backslash 6, size
    // 7) from "C:\dir".
    std::size_t last = codePage.findLast(windowsPath, '\\');
    mapped->trailingSeparator = last != std::string_view::npos && last + 1 == windowsPath.size();
  }
  return mapped;
}

std::optional<MappedPath> mapWindowsPath(std::string_view windowsPath) {
  return mapWindowsPath(windowsPath, activeCodePage());
}

}  // namespace host
