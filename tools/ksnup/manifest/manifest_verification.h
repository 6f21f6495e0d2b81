// Checking a source folder's manifest on a workstation, and measuring files
// against it.
//
// verifySource reads KSNUP.MANIFEST and KSNUP.MANIFEST.sig, finds the
// trusted key whose signature the bytes carry, and only then reads the
// document (strictly), refuses a sequence below the one last applied to the
// entry and a manifest whose expiry has passed. What it gives back is the
// truth about the source: the update copies only what it lists, with the
// size and hash it lists.
//
// An update of an entry that requires a signature: TrustStore::list() for
// the keys, AppliedSequences::last(entry, source) for the floor, then
// verifySource; checkSize for every file of the plan before anything
// changes; a ContentHasher fed while each file is staged and check() on its
// result; AppliedSequences::record once the update is in place.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/ksnup/manifest/content_hash.h"
#include "tools/ksnup/manifest/manifest_problem.h"
#include "tools/ksnup/manifest/trust_store.h"

namespace ksnmanifest {

class VerifiedManifest {
 public:
  VerifiedManifest(std::string manifestPath, std::string keyId, std::uint64_t sequence,
                   std::int64_t expires, std::optional<std::string> level,
                   std::map<std::string, FileDigest> files);

  const std::string& manifestPath() const { return manifestPath_; }
  const std::string& keyId() const { return keyId_; }        // the key that signed it
  std::uint64_t sequence() const { return sequence_; }
  std::int64_t expires() const { return expires_; }           // seconds since 1970
  const std::optional<std::string>& level() const { return level_; }
  const std::map<std::string, FileDigest>& files() const { return files_; }

  // What the manifest lists for a path (backslashes, relative to the
  // source); null when it lists nothing there.
  const FileDigest* lookup(const std::string& path) const;

  // Before copying: the file is listed with this size (kNotListed,
  // kSizeMismatch). `hostPath` names the file in the failure.
  Status checkSize(const std::string& path, std::uint64_t size, const std::string& hostPath) const;
  // After hashing: the file is listed with this size and hash (kNotListed,
  // kSizeMismatch, kHashMismatch).
  Status check(const std::string& path, const FileDigest& measured, const std::string& hostPath) const;

 private:
  std::string manifestPath_;
  std::string keyId_;
  std::uint64_t sequence_;
  std::int64_t expires_;
  std::optional<std::string> level_;
  std::map<std::string, FileDigest> files_;
};

struct VerifyOptions {
  std::int64_t now = 0;                  // seconds since 1970
  std::uint64_t lastAppliedSequence = 0; // of the entry being updated; 0 for none
};

Result<VerifiedManifest> verifySource(const std::string& folder,
                                      const std::vector<TrustedKey>& trusted,
                                      const VerifyOptions& options);

// Every way the files below `folder` differ from the manifest: a file it
// does not list, one of another size or hash, one it lists that is missing
// (each a failure naming the file), in path order; empty when the folder
// matches. Files are hashed in parallel. A folder that cannot be walked
// fails as a whole.
Result<std::vector<Failure>> compareTree(const std::string& folder, const VerifiedManifest& manifest,
                                         unsigned threads = 0);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_
