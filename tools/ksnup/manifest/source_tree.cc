// Walking a source folder. The walk never follows a symlink: a link would
// let the manifest vouch for a file outside the folder, or for a loop, so a
// folder that holds one is not signed at all and the message names it.
#include "manifest/source_tree.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ksnmanifest {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kLongestPath = 4096;
constexpr std::string_view kOwnPrefix = "KSNUP.MANIFEST";
constexpr std::string_view kTimestampPrefix = "KSNUP.TIMESTAMP";

// The JSON library throws when it writes out a string that is not valid UTF-8, so a trial dump
// does the checking and its text is thrown away.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

// Goes by the beginning of the name and only at the top: "KSNUP.MANIFEST.sig" is one of them,
// while "lib\KSNUP.MANIFEST" is an ordinary file.
bool isManifestOwnFile(const std::string& relative) {
  return relative.find('\\') == std::string::npos &&
         (relative.starts_with(kOwnPrefix) || relative.starts_with(kTimestampPrefix));
}

std::string manifestPathProblem(const std::string& path) {
  if (path.empty()) return "the path is empty";
  if (path.size() > kLongestPath) return "the path is longer than 4096 bytes";
  // The bytes are taken as unsigned. As signed characters, those of a non-ASCII UTF-8 name would
  // be negative and count as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "the path holds a control character";
    if (c == ':') return "the path holds a colon (a drive letter or a stream)";
    if (c == '/') return "the path holds a forward slash";
  }
  std::size_t start = 0;
  for (;;) {
    // Goes through the parts between backslashes. "bin\app.dll" gives "bin", then "app.dll" from
    // position 4. "bin\" leaves an empty last part, and a leading backslash an empty first one.
    std::size_t end = path.find('\\', start);
    std::string_view part(path.data() + start,
                          (end == std::string::npos ? path.size() : end) - start);
    if (part.empty()) return start == 0 ? "the path is absolute" : "the path has an empty part";
    // Compares whole parts, so a name such as "..data" is accepted.
    if (part == "." || part == "..") return "the path has a part \".\" or \"..\"";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (isManifestOwnFile(path)) return "the path names the manifest's own file";
  return {};
}

Result<std::vector<SourceFile>> listSourceFiles(const std::string& folder) {
  std::vector<SourceFile> files;
  // Folders still to read: (host path, manifest path prefix).
  std::vector<std::pair<fs::path, std::string>> pending{{fs::path(folder), ""}};
  while (!pending.empty()) {
    // Moved out before the pop, because adding subfolders below may move the vector's storage.
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return fail(Problem::kUnreadable, dir.string(), "cannot be read: " + error.message());
    // When stepping fails the iterator becomes the end one and the loop stops as if finished. The
    // check of `error` after the loop keeps a half-read folder from passing as complete.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      const fs::path& host = it->path();
      std::string name = host.filename().string();
      std::string relative = prefix + name;
      if (prefix.empty() && isManifestOwnFile(name)) continue;
      if (!isUtf8(name))
        return fail(Problem::kBadPath, host.string(), "the name is not valid UTF-8");
      // Otherwise a file named "bin\app.dll" and the file app.dll in folder bin would share one
      // manifest path.
      if (name.find('\\') != std::string::npos)
        return fail(Problem::kBadPath, host.string(), "the name holds a backslash");
      // Looks at the entry itself and not at a link's target, so a link to a folder is not taken
      // for a folder and walked.
      fs::file_status status = it->symlink_status(error);
      if (error)
        return fail(Problem::kUnreadable, host.string(), "cannot be read: " + error.message());
      if (fs::is_directory(status)) {
        pending.emplace_back(host, relative + "\\");
        continue;
      }
      if (fs::is_symlink(status))
        return fail(Problem::kUnsupportedFile, host.string(), "is a symlink; only real files are signed");
      if (!fs::is_regular_file(status))
        return fail(Problem::kUnsupportedFile, host.string(),
                    "is not a regular file (a device, pipe or socket)");
      if (std::string problem = manifestPathProblem(relative); !problem.empty())
        return fail(Problem::kBadPath, host.string(), problem);
      files.push_back({relative, host.string()});
    }
    if (error) return fail(Problem::kUnreadable, dir.string(), "cannot be read: " + error.message());
  }
  // Directories are read in no fixed order, so sorting is what makes the same tree give the same
  // list.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relative < b.relative; });
  return files;
}

}  // namespace ksnmanifest
