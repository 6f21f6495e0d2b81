// The files below a source folder as a manifest names them, and the rules a
// manifest path keeps.
//
// A manifest path is relative to the source folder, its parts joined by
// backslashes ("bin\app.dll"). It is refused when it is empty, has an empty
// part (so no leading, trailing or doubled backslash), a part "." or "..",
// a colon (a drive letter or a stream name), a forward slash or a control
// character, or is longer than 4096 bytes; names are UTF-8. At the top of the
// folder every name beginning "KSNUP.MANIFEST" belongs to the manifest itself
// (the manifest, its signature, and the temporary files of a write under
// way): such files are never listed.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_SOURCE_TREE_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_SOURCE_TREE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "manifest/manifest_problem.h"

namespace ksnmanifest {

inline constexpr const char* kManifestName = "KSNUP.MANIFEST";
inline constexpr const char* kSignatureName = "KSNUP.MANIFEST.sig";
inline constexpr const char* kTimestampName = "KSNUP.TIMESTAMP";
inline constexpr const char* kTimestampSignatureName = "KSNUP.TIMESTAMP.sig";
inline constexpr const char* kLevelFileName = "QPTFIDX";

// The largest files of the signing scheme a reader takes; a larger one is
// refused from its size alone, before a byte of it is read.
inline constexpr std::size_t kLongestManifest = 64u << 20;
inline constexpr std::size_t kLongestSignatureFile = 4096;
inline constexpr std::size_t kLongestTimestamp = 4096;

// Whether a relative path (backslashes) is one of the manifest's own files
// (the manifest, the timestamp and their signatures).
bool isManifestOwnFile(const std::string& relative);

// Empty when `path` is a valid manifest path, else what is wrong with it.
std::string manifestPathProblem(const std::string& path);

struct SourceFile {
  std::string relative;  // backslashes, as the manifest lists it
  std::string hostPath;  // where it is on this machine
};

// Every regular file below `folder` in the order of their manifest paths
// (byte order), the manifest's own files left out. A symlink, device, pipe
// or socket fails with kUnsupportedFile; a name that is not UTF-8 or holds a
// backslash or another refused character fails with kBadPath; both name the
// file. Empty folders are not listed.
Result<std::vector<SourceFile>> listSourceFiles(const std::string& folder);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_SOURCE_TREE_H_
