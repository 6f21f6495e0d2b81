// Verifying a manifest: signature first, then the document, then the
// sequence and the expiry, so that nothing of an unsigned document decides
// more than the wording of a refusal.
#include "tools/ksnup/manifest/manifest_verification.h"

#include <algorithm>
#include <ctime>

#include "tools/ksnup/manifest/file_access.h"
#include "tools/ksnup/manifest/manifest_document.h"
#include "tools/ksnup/manifest/manifest_signing.h"
#include "tools/ksnup/manifest/source_tree.h"

namespace ksnmanifest {
namespace {

constexpr std::size_t kLongestManifest = 256u << 20;
constexpr std::size_t kLongestSignatureFile = 4096;

}  // namespace

VerifiedManifest::VerifiedManifest(std::string manifestPath, std::string keyId, std::uint64_t sequence,
                                   std::int64_t expires, std::optional<std::string> level,
                                   std::map<std::string, FileDigest> files)
    : manifestPath_(std::move(manifestPath)),
      keyId_(std::move(keyId)),
      sequence_(sequence),
      expires_(expires),
      level_(std::move(level)),
      files_(std::move(files)) {}

const FileDigest* VerifiedManifest::lookup(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

Status VerifiedManifest::checkSize(const std::string& path, std::uint64_t size,
                                   const std::string& hostPath) const {
  const FileDigest* listed = lookup(path);
  if (listed == nullptr)
    return fail(Problem::kNotListed, hostPath, "is not listed in the signed manifest");
  if (listed->size != size)
    return fail(Problem::kSizeMismatch, hostPath,
                "has " + std::to_string(size) + " bytes; the signed manifest lists " +
                    std::to_string(listed->size));
  return Done{};
}

Status VerifiedManifest::check(const std::string& path, const FileDigest& measured,
                               const std::string& hostPath) const {
  Status size = checkSize(path, measured.size, hostPath);
  if (!size) return size;
  if (lookup(path)->hash != measured.hash)
    return fail(Problem::kHashMismatch, hostPath,
                "has contents other than the signed manifest lists (BLAKE2b-256 " +
                    toHex(measured.hash) + ", listed " + toHex(lookup(path)->hash) + ")");
  return Done{};
}

Result<VerifiedManifest> verifySource(const std::string& folder,
                                      const std::vector<TrustedKey>& trusted,
                                      const VerifyOptions& options) {
  std::string manifestPath = folder + "/" + kManifestName;
  std::string signaturePath = folder + "/" + kSignatureName;
  if (!sodiumReady()) return fail(Problem::kUnreadable, manifestPath, "the cryptography library cannot start");
  Result<std::string> bytes = readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing, Links::kRefuseLinks);
  if (!bytes) {
    if (bytes.failure().problem == Problem::kManifestMissing)
      return fail(Problem::kManifestMissing, manifestPath, "the source has no signed manifest");
    return bytes.failure();
  }
  Result<std::string> signatureFile = readWholeFile(signaturePath, kLongestSignatureFile, Problem::kSignatureMissing, Links::kRefuseLinks);
  if (!signatureFile) {
    if (signatureFile.failure().problem == Problem::kSignatureMissing)
      return fail(Problem::kSignatureMissing, signaturePath, "the manifest has no signature");
    return signatureFile.failure();
  }
  unsigned char signature[crypto_sign_BYTES];
  if (!parseSignature(signatureFile.value(), signature))
    return fail(Problem::kSignatureMalformed, signaturePath,
                "does not hold one signature (one line of base64 of 64 bytes)");

  const TrustedKey* signer = nullptr;
  for (const TrustedKey& key : trusted) {
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes->data()),
                                    bytes->size(), key.key.bytes.data()) == 0) {
      signer = &key;
      break;
    }
  }
  if (signer == nullptr) {
    // Only the wording depends on the unverified document: a key id that is
    // trusted means the bytes changed after signing.
    std::string claimed = claimedKeyId(bytes.value());
    for (const TrustedKey& key : trusted)
      if (!claimed.empty() && key.id == claimed)
        return fail(Problem::kBadSignature, manifestPath,
                    "does not match its signature by trusted key " + claimed +
                        ": the manifest or its signature changed after signing");
    return fail(Problem::kUntrustedKey, manifestPath,
                claimed.empty() ? std::string("is not signed by any trusted key")
                                : "is signed by key " + claimed + ", which is not trusted");
  }

  Result<ManifestDocument> document = parseManifest(bytes.value(), manifestPath);
  if (!document) return document.failure();
  if (document->keyId != signer->id)
    return fail(Problem::kKeyIdMismatch, manifestPath,
                "names key " + document->keyId + " but is signed by key " + signer->id);
  if (document->sequence < options.lastAppliedSequence)
    return fail(Problem::kReplayed, manifestPath,
                "has sequence " + std::to_string(document->sequence) + ", older than sequence " +
                    std::to_string(options.lastAppliedSequence) + " already applied");
  if (options.now >= document->expires)
    return fail(Problem::kExpired, manifestPath, "expired at " + utcText(document->expires));
  return VerifiedManifest(manifestPath, signer->id, document->sequence, document->expires,
                          std::move(document->level), std::move(document->files));
}

Result<std::vector<Failure>> compareTree(const std::string& folder, const VerifiedManifest& manifest,
                                         unsigned threads) {
  Result<std::vector<SourceFile>> files = listSourceFiles(folder);
  if (!files) return files.failure();
  std::vector<std::string> hostPaths;
  for (const SourceFile& file : files.value()) hostPaths.push_back(file.hostPath);
  std::vector<Result<FileDigest>> digests = hashFiles(hostPaths, threads);

  // Both lists are in path order: walk them side by side. `upTo` null
  // reports every listed file still left.
  std::vector<Failure> differences;
  auto listed = manifest.files().begin();
  auto reportMissing = [&](const std::string* upTo) {
    for (; listed != manifest.files().end() && (upTo == nullptr || listed->first < *upTo); ++listed) {
      std::string hostPath = folder + "/" + listed->first;
      std::replace(hostPath.begin() + static_cast<std::ptrdiff_t>(folder.size()), hostPath.end(), '\\', '/');
      differences.push_back(fail(Problem::kFileMissing, hostPath, "is listed in the signed manifest but missing"));
    }
    if (upTo != nullptr && listed != manifest.files().end() && listed->first == *upTo) ++listed;
  };
  for (std::size_t i = 0; i < files->size(); ++i) {
    const SourceFile& file = files.value()[i];
    reportMissing(&file.relative);
    if (!digests[i]) {
      differences.push_back(digests[i].failure());
      continue;
    }
    Status status = manifest.check(file.relative, digests[i].value(), file.hostPath);
    if (!status) differences.push_back(status.failure());
  }
  reportMissing(nullptr);
  return differences;
}

}  // namespace ksnmanifest
