// Signing a folder: find the sequence, hash the files in parallel, write
// the signature and then the manifest.
#include "tools/ksnup/manifest/manifest_signing.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "tools/ksnup/manifest/base64_text.h"
#include "tools/ksnup/manifest/content_hash.h"
#include "tools/ksnup/manifest/file_access.h"
#include "tools/ksnup/manifest/manifest_document.h"
#include "tools/ksnup/manifest/source_tree.h"

namespace ksnmanifest {
namespace fs = std::filesystem;
namespace {

// Makes the signed manifest of a folder. signFolder checks the options, fixes the sequence, lists
// and hashes the files, renders the document, signs the rendered bytes and then puts both files in
// place. Unless the caller gives a sequence, it comes from the manifest being replaced, which must
// carry a signature by the same key. Nothing is written before the signature is made, so every
// earlier failure leaves the folder as it was.
constexpr std::size_t kLongestManifest = 256u << 20;
// The 64 bytes of a signature take 88 base64 characters, so this is ample.
constexpr std::size_t kLongestSignatureFile = 4096;
constexpr std::size_t kLevelTextSize = 6;

// The sequence of the manifest being replaced, when this key signed it.
Result<std::uint64_t> replacedSequence(const std::string& manifestPath,
                                       const std::string& signaturePath, const PublicKey& key) {
  Result<std::string> manifest = readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing);
  if (!manifest) {
    // Only a missing manifest counts as a first signing. Taking another read failure for 0 would
    // start again at 1, and a workstation that has applied a higher sequence would see a replay.
    if (manifest.failure().problem == Problem::kManifestMissing) return std::uint64_t{0};
    return manifest.failure();
  }
  // Every refusal ends in the same advice because a sequence given by the caller skips this
  // function altogether.
  auto refuse = [&](const std::string& why) {
    return fail(Problem::kPreviousManifest, manifestPath,
                why + "; give the sequence of the new manifest to replace it");
  };
  Result<std::string> signature = readWholeFile(signaturePath, kLongestSignatureFile, Problem::kSignatureMissing);
  if (!signature) return refuse("the manifest being replaced has no readable signature");
  unsigned char bytes[crypto_sign_BYTES];
  // The signature is checked over the raw bytes before they are parsed, so a sequence that this
  // key did not sign is never carried on. parseSignature must run first, as it fills `bytes`; the
  // verify call gives 0 for a match.
  if (!parseSignature(signature.value(), bytes) ||
      crypto_sign_verify_detached(bytes, reinterpret_cast<const unsigned char*>(manifest->data()),
                                  manifest->size(), key.bytes.data()) != 0)
    return refuse("the manifest being replaced is not signed by key " + keyIdOf(key));
  Result<ManifestDocument> document = parseManifest(manifest.value(), manifestPath);
  if (!document) return refuse("the manifest being replaced cannot be read: " + document.failure().detail);
  return document->sequence;
}

// The first six bytes of the level file, which must be printable text.
Result<std::string> levelText(const std::string& path) {
  InputFile file(path);
  unsigned char bytes[kLevelTextSize];
  std::size_t filled = 0;
  // One read may give fewer bytes than asked: 4 and then 2 also fill the six. A shorter file ends
  // the loop early and gives a shorter text, and an empty file an empty one.
  while (file.isOpen() && filled < kLevelTextSize) {
    long n = file.read(bytes + filled, kLevelTextSize - filled);
    if (n <= 0) {
      if (n < 0) return fail(Problem::kUnreadable, path, "cannot be read");
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  // A file that did not open skips the loop, and is told apart here from an empty one.
  if (!file.isOpen()) return fail(Problem::kUnreadable, path, "cannot be opened");
  // Printable ASCII only, so a line end among these bytes is refused as well, and the level cannot
  // make the JSON fail for bad UTF-8.
  for (std::size_t i = 0; i < filled; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7e)
      return fail(Problem::kUnsupportedFile, path, "the level text (its first six bytes) is not printable");
  return std::string(reinterpret_cast<const char*>(bytes), filled);
}

// Whether `file` lies below `folder`, after symlinks and ".." are resolved.
bool isInside(const std::string& file, const std::string& folder) {
  std::error_code fileError, folderError;
  // weakly_canonical also takes a path whose last parts do not exist, where canonical would fail.
  fs::path resolvedFile = fs::weakly_canonical(file, fileError);
  fs::path resolvedFolder = fs::weakly_canonical(folder, folderError);
  if (fileError || folderError) return false;
  // A path that ends in a slash has an empty last component, which would match nothing in the
  // file's path.
  if (!resolvedFolder.has_filename()) resolvedFolder = resolvedFolder.parent_path();
  // The comparison goes by components and not characters, so /src2/a.key is not inside /src. For
  // /src/keys/a.key all of the folder's parts match and "keys" is left over, which makes it
  // inside; the folder itself leaves nothing over and is not.
  auto [folderEnd, fileAt] = std::mismatch(resolvedFolder.begin(), resolvedFolder.end(),
                                           resolvedFile.begin(), resolvedFile.end());
  return folderEnd == resolvedFolder.end() && fileAt != resolvedFile.end();
}

}  // namespace

std::string signatureText(const unsigned char* signature) {
  return base64Line(signature, crypto_sign_BYTES);
}

// `signature` must have room for crypto_sign_BYTES bytes.
bool parseSignature(const std::string& text, unsigned char* signature) {
  return decodeBase64Line(text, signature, crypto_sign_BYTES);
}

Result<SigningReport> signFolder(const std::string& folder, const SecretKey& key,
                                 const SigningOptions& options) {
  SigningReport report;
  report.manifestPath = folder + "/" + kManifestName;
  report.signaturePath = folder + "/" + kSignatureName;
  report.keyId = keyIdOf(key.publicKey());
  if (!sodiumReady()) return fail(Problem::kWriteFailed, folder, "the cryptography library cannot start");
  if (options.expiresDays < 1 || options.expiresDays > kLongestExpiryDays)
    return fail(Problem::kBadArgument, {}, "the expiry must be 1 to 3650 days");
  if (options.sequence && *options.sequence == 0)
    return fail(Problem::kBadArgument, {}, "the sequence must be 1 or more");

  // A given sequence is taken as it stands and the old manifest is not opened, which is how one
  // without a signature, or signed by another key, can be replaced.
  if (options.sequence) {
    report.sequence = *options.sequence;
  } else {
    Result<std::uint64_t> replaced = replacedSequence(report.manifestPath, report.signaturePath, key.publicKey());
    if (!replaced) return replaced.failure();
    // One more than the largest value would wrap to 0, which parseManifest refuses.
    if (replaced.value() == std::numeric_limits<std::uint64_t>::max())
      return fail(Problem::kBadArgument, report.manifestPath, "the sequence cannot go higher");
    // No earlier manifest gives 0 and so 1 here; a manifest with sequence 7 gives 8.
    report.sequence = replaced.value() + 1;
  }
  // The cast makes the product 64 bits wide. 30 days add 2592000 seconds to `now`.
  report.expires = options.now + static_cast<std::int64_t>(options.expiresDays) * 86400;

  // A secret key below the folder would be handed out with the source. The check comes before the
  // listing, so no hashing is wasted.
  if (!options.secretKeyFile.empty() && isInside(options.secretKeyFile, folder))
    return fail(Problem::kUnsupportedFile, options.secretKeyFile,
                "is the secret key and lies inside the folder being signed; move it out");

  Result<std::vector<SourceFile>> files = listSourceFiles(folder);
  if (!files) return files.failure();
  std::vector<std::string> hostPaths;
  hostPaths.reserve(files->size());
  for (const SourceFile& file : files.value()) hostPaths.push_back(file.hostPath);
  // The results must be in the order of the paths, because the loop below pairs digests[i] with
  // files[i].
  std::vector<Result<FileDigest>> digests = hashFiles(hostPaths, options.threads);

  ManifestDocument document;
  document.keyId = report.keyId;
  document.sequence = report.sequence;
  document.expires = report.expires;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!digests[i]) return digests[i].failure();
    const SourceFile& file = files.value()[i];
    // The level file stays in the file list like the others; its text is copied into the document
    // as well.
    if (file.relative == kLevelFileName) {
      Result<std::string> level = levelText(file.hostPath);
      if (!level) return level.failure();
      document.level = level.value();
    }
    document.files.emplace(file.relative, digests[i].value());
    report.bytes += digests[i]->size;
  }
  report.files = document.files.size();
  report.level = document.level;

  Result<std::string> bytes = renderManifest(document);
  if (!bytes) return bytes.failure();
  unsigned char signature[crypto_sign_BYTES];
  // The signature holds for exactly these bytes, and the same string is written below; rendering
  // again with any difference would break it. The null pointer leaves out the length, which is
  // fixed.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()),
                       bytes->size(), key.signingBytes());
  // Both files are written in full before either is renamed, so a full
  // disk or a failed write leaves the old pair as it was.
  Result<StagedFile> signatureFile = StagedFile::write(report.signaturePath, signatureText(signature), 0644);
  if (!signatureFile) return signatureFile.failure();
  Result<StagedFile> manifestFile = StagedFile::write(report.manifestPath, bytes.value(), 0644);
  if (!manifestFile) return manifestFile.failure();
  // The signature goes first. If a first signing stops between the two steps, the folder has a
  // signature but no manifest, which replacedSequence takes as nothing to replace, so signing can
  // be run again. The other order would leave a manifest without a signature, which it refuses.
  Status signaturePlaced = signatureFile->putInPlace();
  if (!signaturePlaced) return signaturePlaced.failure();
  Status manifestPlaced = manifestFile->putInPlace();
  if (!manifestPlaced) return manifestPlaced.failure();
  return report;
}

}  // namespace ksnmanifest
