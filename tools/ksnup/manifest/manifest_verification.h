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
// The entry's policy decides the rest: the name the manifest must bear, how
// many distinct trusted keys must have signed it (a key that signed twice
// counts once), and how fresh a timestamp must vouch for it. Sequences are
// kept per signing key: for each trusted key that signed, the sequence must
// be above the one that key last had applied, or equal with the very same
// manifest bytes. A key no longer trusted has no say, so trusting a new key
// recovers an entry a stolen key pushed to a huge sequence.
//
// An update of an entry that requires a signature: TrustStore::list() for
// the keys, AppliedSequences::last(entry, to) for the floors, then
// verifyManifest on the files as read once; checkSize for every file of the plan before anything
// changes; a ContentHasher fed while each file is staged and check() on its
// result; AppliedSequences::record once the update is in place.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest/applied_sequence.h"
#include "manifest/content_hash.h"
#include "manifest/manifest_problem.h"
#include "manifest/trust_store.h"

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

  // Who vouches for it, beside the manifest itself.
  struct Provenance {
    std::optional<std::string> name;   // the manifest's part name
    std::vector<std::string> signers;  // distinct trusted keys whose signature verified, by id
    std::string manifestHash;          // BLAKE2b-256 of the manifest's bytes, hex
    std::int64_t timestampMade = 0;    // 0 when no timestamp was checked
    std::int64_t timestampExpires = 0;
  };
  const Provenance& provenance() const { return provenance_; }
  void setProvenance(Provenance provenance) { provenance_ = std::move(provenance); }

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
  Provenance provenance_;
};



struct VerifyOptions {
  std::int64_t now = 0;                  // seconds since 1970
  // A floor for every key (a record of before sequences were kept per key):
  // a sequence below it is refused, an equal one taken. 0 for none.
  std::uint64_t lastAppliedSequence = 0;
  std::map<std::string, AppliedKey> applied;  // by key id
  std::string signedName;                     // empty: any name is taken
  unsigned signaturesRequired = 1;            // 1 to 9
  std::uint32_t freshnessHours = 0;           // 0: no timestamp needed
};

// The signing scheme's files of a source, each as read once. A timestamp
// that is not there is empty with `timestampPresent` false.
struct SourceFiles {
  std::string folder;  // names the files in failures
  std::string manifest;
  std::string signatures;
  bool timestampPresent = false;
  std::string timestamp;
  std::string timestampSignature;
};

Result<VerifiedManifest> verifyManifest(const SourceFiles& files, const std::vector<TrustedKey>& trusted,
                                        const VerifyOptions& options);

// Reads the files below `folder` (none followed if it is a symlink, each
// refused from its size when over its limit) and verifies them.
Result<VerifiedManifest> verifySource(const std::string& folder,
                                      const std::vector<TrustedKey>& trusted,
                                      const VerifyOptions& options);

// The per-key record after `manifest` is applied: the keys that signed it
// at its sequence and hash, beside the earlier records of keys that are
// still trusted.
std::map<std::string, AppliedKey> appliedAfter(const VerifiedManifest& manifest,
                                              const std::map<std::string, AppliedKey>& before,
                                              const std::vector<TrustedKey>& trusted);

// Days before a manifest or timestamp expires below which check warns.
inline constexpr std::int64_t kExpiryWarningSeconds = 7 * 86400;

// Every way the files below `folder` differ from the manifest: a file it
// does not list, one of another size or hash, one it lists that is missing
// (each a failure naming the file), in path order; empty when the folder
// matches. Files are hashed in parallel. A folder that cannot be walked
// fails as a whole.
Result<std::vector<Failure>> compareTree(const std::string& folder, const VerifiedManifest& manifest,
                                         unsigned threads = 0);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_VERIFICATION_H_
