// The manifest document KSNUP.MANIFEST: what a publisher vouches for in a
// source folder, as JSON.
//
//   {
//     "format": "ksnup-manifest",
//     "version": 1,
//     "keyId": "3f9a0c2e51b7d846",     the id of the key that made it
//     "name": "suite.core",            the part of the suite it is; absent without one
//     "sequence": 7,                   one more than the manifest it replaced
//     "expires": 1767225600,           seconds since 1970 (UTC)
//     "level": "V1R2M0",               the level file's text; absent without one
//     "files": [
//       { "path": "bin\\app.dll", "size": 4096, "blake2b256": "<64 hex digits>" }
//     ]
//   }
//
// A name is 1 to 64 letters, digits, ".", "-" and "_": an entry that asks
// for a name takes only a manifest that bears it, so one part's signed tree
// copied into another part's share is refused. Files are listed in the byte
// order of their paths. Reading is strict: an
// unknown or repeated field, a missing one, a value of the wrong type, a bad
// or repeated path, or a malformed size or hash refuses the whole document,
// and the failure says which and where.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_DOCUMENT_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_DOCUMENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/content_hash.h"
#include "manifest/manifest_problem.h"

namespace ksnmanifest {

inline constexpr std::uint64_t kManifestVersion = 1;

struct ManifestDocument {
  std::string keyId;
  std::optional<std::string> name;
  std::uint64_t sequence = 0;
  std::int64_t expires = 0;
  std::optional<std::string> level;
  std::map<std::string, FileDigest> files;  // by manifest path, in byte order
};

// The bytes of the manifest file. Fails only for texts that are not UTF-8.
Result<std::string> renderManifest(const ManifestDocument& document);

// Reads a manifest; `file` names it in a failure.
Result<ManifestDocument> parseManifest(std::string_view bytes, const std::string& file);

// The sequence of a manifest, read without building its file list: for the
// timestamp, which vouches for the manifest's bytes as they are (the
// workstations check the rest). Fails when the text is no manifest of this
// format or has no valid sequence.
Result<std::uint64_t> manifestSequence(std::string_view bytes, const std::string& file);

// Whether `name` is a valid part name (see above).
bool isPartName(std::string_view name);

// The key id a document names, read without the strict checks: for the
// message that tells an untrusted key from a changed manifest. Empty when
// there is none to read.
std::string claimedKeyId(std::string_view bytes);

// A manifest time (seconds since 1970) as "2027-01-23T14:05:00Z"; the
// number itself when the time cannot be shown.
std::string utcText(std::int64_t seconds);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_DOCUMENT_H_
