// Signing a source folder: the publisher's side.
//
// signFolder lists and hashes every file below the folder, writes the
// manifest KSNUP.MANIFEST and its detached signature KSNUP.MANIFEST.sig
// (base64 of the Ed25519 signature of the manifest file's exact bytes, one
// line). Both are written in full under temporary names first (so a full
// disk leaves the old pair whole), then renamed, the signature first: the
// manifest's rename is the moment the new pair takes effect, and a reader
// between the two renames pairs the old manifest with the new signature,
// which does not verify, so it refuses the source for that run and never
// takes a mismatched pair for a good one.
//
// The signature file may hold several signatures of the same manifest
// bytes, one line each: addSignature lets a second signer add theirs
// without changing the manifest. timestampFolder writes KSNUP.TIMESTAMP and
// its signature (timestamp_document.h) for the manifest in the folder.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_SIGNING_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_SIGNING_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/key_files.h"
#include "manifest/manifest_problem.h"

namespace ksnmanifest {

inline constexpr std::uint32_t kDefaultExpiryDays = 30;
inline constexpr std::uint32_t kLongestExpiryDays = 3650;

struct SigningOptions {
  std::int64_t now = 0;                       // seconds since 1970
  std::uint32_t expiresDays = kDefaultExpiryDays;  // 1 to 3650
  // The manifest's sequence. Without one it is one more than the sequence of
  // the manifest it replaces (1 for the first), and the replaced manifest
  // must be signed by this same key: a manifest someone else put there could
  // otherwise push the numbers up. When it is not, signing stops and asks
  // for a sequence.
  std::optional<std::uint64_t> sequence;
  unsigned threads = 0;                       // hashing threads; 0 picks
  // The part of the suite the manifest is for (manifest_document.h); none
  // when absent.
  std::optional<std::string> name;
  // The file the secret key was read from. A folder that holds it is not
  // signed: the key would go out to every workstation with the files.
  std::string secretKeyFile;
};

struct SigningReport {
  std::string manifestPath;
  std::string signaturePath;
  std::string keyId;
  std::optional<std::string> name;
  std::uint64_t sequence = 0;
  std::int64_t expires = 0;
  std::optional<std::string> level;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

Result<SigningReport> signFolder(const std::string& folder, const SecretKey& key,
                                 const SigningOptions& options);

// Adds this key's signature of the folder's manifest, as it is, to its
// signature file. A key that has signed it already changes nothing
// (`added` false); a manifest that is not there, or a signature file that
// already holds kMostSignatures lines, fails.
struct CountersignReport {
  std::string signaturePath;
  std::string keyId;
  bool added = false;
  std::size_t signatures = 0;  // in the file afterwards
};
Result<CountersignReport> addSignature(const std::string& folder, const SecretKey& key);

struct TimestampOptions {
  std::int64_t now = 0;
  std::uint32_t expiresHours = 24;  // 1 to 720
};
struct TimestampReport {
  std::string timestampPath;
  std::string keyId;
  std::string manifestHash;  // hex
  std::uint64_t sequence = 0;
  std::int64_t made = 0;
  std::int64_t expires = 0;
};
// Writes the timestamp of the folder's manifest: the manifest is read once
// and hashed, never rewritten.
Result<TimestampReport> timestampFolder(const std::string& folder, const SecretKey& key,
                                        const TimestampOptions& options);

inline constexpr std::size_t kMostSignatures = 16;
using SignatureBytes = std::array<unsigned char, crypto_sign_BYTES>;

// The text of a signature file: base64 of the 64-byte signature and a line feed.
std::string signatureText(const unsigned char* signature);
// The signature a one-line signature file holds; false when it holds anything else.
bool parseSignature(const std::string& text, unsigned char* signature);
// The signatures of a signature file, one line each, 1 to kMostSignatures;
// nullopt when any line is not one signature.
std::optional<std::vector<SignatureBytes>> parseSignatureLines(const std::string& text);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_SIGNING_H_
