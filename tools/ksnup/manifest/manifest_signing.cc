// Signing a folder: find the sequence, hash the files in parallel, write
// the signature and then the manifest.
#include "manifest/manifest_signing.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "manifest/base64_text.h"
#include "manifest/content_hash.h"
#include "fs/durable_file.h"
#include "fs/whole_file.h"
#include "manifest/manifest_document.h"
#include "manifest/source_tree.h"
#include "manifest/timestamp_document.h"

namespace ksnmanifest {
namespace fs = std::filesystem;
namespace {

// Signs a source folder, adds further signatures to its manifest, and issues short-lived
// timestamps over it. Signing settles the sequence and expiry first, then lists and hashes the
// files, renders the manifest and signs exactly the bytes it will write. Adding a signature or a
// timestamp starts from the manifest already in the folder and leaves its bytes untouched, because
// every signature covers them as they stand. The signature file holds one base64 line for each
// key, and the same line parser serves replacing a manifest and countersigning it. Arguments are
// checked before anything is written, and failures come back as results.
constexpr std::size_t kLevelTextSize = 6;

// The sequence of the manifest being replaced, when this key signed it.
Result<std::uint64_t> replacedSequence(const std::string& manifestPath,
                                       const std::string& signaturePath, const PublicKey& key) {
  // A folder without a manifest yields 0, so that signFolder, which adds one, starts at sequence
  // 1. Other read failures are passed on unchanged, since the old sequence is then unknown.
  Result<std::string> manifest = ksnfs::readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing);
  if (!manifest) {
    if (manifest.failure().problem == Problem::kManifestMissing) return std::uint64_t{0};
    return manifest.failure();
  }
  // These refusals share one way out: with an explicit sequence in the options, signFolder does
  // not call this function at all.
  auto refuse = [&](const std::string& why) {
    return fail(Problem::kPreviousManifest, manifestPath,
                why + "; give the sequence of the new manifest to replace it");
  };
  Result<std::string> signature = ksnfs::readWholeFile(signaturePath, kLongestSignatureFile, Problem::kSignatureMissing);
  if (!signature) return refuse("the manifest being replaced has no readable signature");
  std::optional<std::vector<SignatureBytes>> lines = parseSignatureLines(signature.value());
  bool signedByKey = false;
  // One matching line is enough, whichever place it has, because a manifest may carry signatures
  // of several keys. A signature file that does not parse counts as having no lines and so ends in
  // the refusal below.
  for (const SignatureBytes& line : lines.value_or(std::vector<SignatureBytes>{}))
    signedByKey = signedByKey ||
                  crypto_sign_verify_detached(line.data(), reinterpret_cast<const unsigned char*>(manifest->data()),
                                              manifest->size(), key.bytes.data()) == 0;
  if (!signedByKey)
    return refuse("the manifest being replaced is not signed by key " + keyIdOf(key));
  // Parsed only after the signature has matched, so the number that the next sequence is built on
  // comes from a manifest this key signed.
  Result<ManifestDocument> document = parseManifest(manifest.value(), manifestPath);
  if (!document) return refuse("the manifest being replaced cannot be read: " + document.failure().detail);
  return document->sequence;
}

// The first six bytes of the level file, which must be printable text.
Result<std::string> levelText(const std::string& path) {
  ksnfs::InputFile file(path);
  unsigned char bytes[kLevelTextSize];
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until six are held or the
  // file ends. A file that did not open skips the loop and is reported after it.
  while (file.isOpen() && filled < kLevelTextSize) {
    long n = file.read(bytes + filled, kLevelTextSize - filled);
    if (n <= 0) {
      if (n < 0) return fail(Problem::kUnreadable, path, "cannot be read");
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (!file.isOpen()) return fail(Problem::kUnreadable, path, "cannot be opened");
  // Only the bytes actually read are checked, and a line end is not printable. "V1R2M0" followed
  // by a newline passes, as the newline is the seventh byte, but "V1R2" followed by one is
  // refused. An empty file gives an empty text.
  for (std::size_t i = 0; i < filled; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7e)
      return fail(Problem::kUnsupportedFile, path, "the level text (its first six bytes) is not printable");
  return std::string(reinterpret_cast<const char*>(bytes), filled);
}

// Whether `file` lies below `folder`, after symlinks and ".." are resolved.
bool isInside(const std::string& file, const std::string& folder) {
  std::error_code fileError, folderError;
  // The weak form also resolves a path whose last parts do not exist, where the plain canonical
  // form would report an error.
  fs::path resolvedFile = fs::weakly_canonical(file, fileError);
  fs::path resolvedFolder = fs::weakly_canonical(folder, folderError);
  if (fileError || folderError) return false;
  // A folder written with a trailing slash can end in an empty path component, which would match
  // nothing in the file's path, so it is dropped before comparing.
  if (!resolvedFolder.has_filename()) resolvedFolder = resolvedFolder.parent_path();
  // Compares whole path components, not characters. For the folder /src, the file /src/keys/k uses
  // up the folder's parts with some of its own left, so it is inside; /src2/k differs at "src2",
  // though its text begins the same. The folder itself does not count as inside.
  auto [folderEnd, fileAt] = std::mismatch(resolvedFolder.begin(), resolvedFolder.end(),
                                           resolvedFile.begin(), resolvedFile.end());
  return folderEnd == resolvedFolder.end() && fileAt != resolvedFile.end();
}

}  // namespace

std::string signatureText(const unsigned char* signature) {
  return base64Line(signature, crypto_sign_BYTES);
}

// The buffer must have room for crypto_sign_BYTES bytes. Takes a single line; parseSignatureLines
// is the one for a file that may hold several.
bool parseSignature(const std::string& text, unsigned char* signature) {
  return decodeBase64Line(text, signature, crypto_sign_BYTES);
}

// All or nothing: one line that does not decode, one line too many, or an empty text gives no
// result, so a caller never works with part of a file.
std::optional<std::vector<SignatureBytes>> parseSignatureLines(const std::string& text) {
  std::vector<SignatureBytes> signatures;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The newline stays with its line when that is decoded, and the last line may do without one.
    // Stepping past the newline is also what moves the loop forward.
    end = end == std::string::npos ? text.size() : end + 1;
    if (signatures.size() == kMostSignatures) return std::nullopt;
    SignatureBytes one{};
    if (!decodeBase64Line(text.substr(at, end - at), one.data(), one.size())) return std::nullopt;
    signatures.push_back(one);
    at = end;
  }
  if (signatures.empty()) return std::nullopt;
  return signatures;
}

// Everything that can be refused from the options or the old manifest is refused before the files
// are hashed, which is the long part. Nothing in the folder changes until the new manifest has
// been rendered and signed.
Result<SigningReport> signFolder(const std::string& folder, const SecretKey& key,
                                 const SigningOptions& options) {
  SigningReport report;
  report.manifestPath = folder + "/" + kManifestName;
  report.signaturePath = folder + "/" + kSignatureName;
  report.keyId = keyIdOf(key.publicKey());
  // Has to come before the signature checks in replacedSequence and the signing below, both of
  // which use the library.
  if (!sodiumReady()) return fail(Problem::kWriteFailed, folder, "the cryptography library cannot start");
  if (options.expiresDays < 1 || options.expiresDays > kLongestExpiryDays)
    return fail(Problem::kBadArgument, {}, "the expiry must be 1 to 3650 days");
  if (options.sequence && *options.sequence == 0)
    return fail(Problem::kBadArgument, {}, "the sequence must be 1 or more");

  if (options.name && !isPartName(*options.name))
    return fail(Problem::kBadArgument, {}, "a name is 1 to 64 letters, digits, \".\", \"-\" and \"_\"");
  report.name = options.name;

  if (options.sequence) {
    // A given sequence still has to be above the one it replaces: one at or
    // below it would be refused by every workstation that applied the old
    // one, or would take the place of an equal one already out there.
    Result<std::string> old = ksnfs::readWholeFile(report.manifestPath, kLongestManifest, Problem::kManifestMissing);
    // An old manifest that is absent or does not parse does not stand in the way here; this is the
    // way out that replacedSequence offers in its refusals. With sequence 7 in place, 7 is refused
    // and 8 is accepted.
    if (old) {
      Result<ManifestDocument> replaced = parseManifest(old.value(), report.manifestPath);
      if (replaced && replaced->sequence >= *options.sequence)
        return fail(Problem::kBadArgument, report.manifestPath,
                    "replaces sequence " + std::to_string(replaced->sequence) + "; sequence " +
                        std::to_string(*options.sequence) +
                        " is not above it (remove the old manifest and signature first to go back)");
    }
    report.sequence = *options.sequence;
  } else {
    Result<std::uint64_t> replaced = replacedSequence(report.manifestPath, report.signaturePath, key.publicKey());
    if (!replaced) return replaced.failure();
    // One more than the largest value would wrap round to 0, which the manifest reader refuses as
    // a sequence.
    if (replaced.value() == std::numeric_limits<std::uint64_t>::max())
      return fail(Problem::kBadArgument, report.manifestPath, "the sequence cannot go higher");
    report.sequence = replaced.value() + 1;
  }
  // A day is 86400 seconds, so 30 days put the expiry 2592000 seconds after the given time. The
  // time comes from the options, not from a clock read here.
  report.expires = options.now + static_cast<std::int64_t>(options.expiresDays) * 86400;

  // Checked before the listing, so a key found inside the folder ends the signing before anything
  // is hashed. An empty path means there is no key file to look for.
  if (!options.secretKeyFile.empty() && isInside(options.secretKeyFile, folder))
    return fail(Problem::kUnsupportedFile, options.secretKeyFile,
                "is the secret key and lies inside the folder being signed; move it out");

  Result<std::vector<SourceFile>> files = listSourceFiles(folder);
  if (!files) return files.failure();
  std::vector<std::string> hostPaths;
  hostPaths.reserve(files->size());
  for (const SourceFile& file : files.value()) hostPaths.push_back(file.hostPath);
  // The loop below pairs digests[i] with files[i], so the results have to stay in the order of
  // hostPaths, whatever number of threads did the work. Of several failures, the first in that
  // order is the one returned.
  std::vector<Result<FileDigest>> digests = hashFiles(hostPaths, options.threads);

  ManifestDocument document;
  document.keyId = report.keyId;
  document.name = report.name;
  document.sequence = report.sequence;
  document.expires = report.expires;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (!digests[i]) return digests[i].failure();
    const SourceFile& file = files.value()[i];
    // The level file gives the manifest its level and is still listed with its digest like the
    // other files. Without such a file the level stays unset and the field is left out.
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
  // Signs the rendered text itself, the same bytes that are staged below. Rendering again or
  // altering the text after this point would make the signature fail.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()),
                       bytes->size(), key.signingBytes());
  // Both files are written in full before either is renamed, so a full
  // disk or a failed write leaves the old pair as it was.
  Result<ksnfs::StagedFile> signatureFile = ksnfs::StagedFile::write(report.signaturePath, signatureText(signature), 0644);
  if (!signatureFile) return signatureFile.failure();
  Result<ksnfs::StagedFile> manifestFile = ksnfs::StagedFile::write(report.manifestPath, bytes.value(), 0644);
  if (!manifestFile) return manifestFile.failure();
  // The signature goes first, so between the two renames a reader finds the new signature beside
  // the old manifest, a pair that does not verify, and never a new manifest with an old signature.
  Status signaturePlaced = signatureFile->putInPlace();
  if (!signaturePlaced) return signaturePlaced.failure();
  Status manifestPlaced = manifestFile->putInPlace();
  if (!manifestPlaced) return manifestPlaced.failure();
  return report;
}

// Adds this key's line to the signature file without touching the manifest, so signatures already
// there keep their meaning. Both files must exist already; the first signature comes from
// signFolder.
Result<CountersignReport> addSignature(const std::string& folder, const SecretKey& key) {
  CountersignReport report;
  report.signaturePath = folder + "/" + kSignatureName;
  report.keyId = keyIdOf(key.publicKey());
  const std::string manifestPath = folder + "/" + kManifestName;
  if (!sodiumReady()) return fail(Problem::kWriteFailed, folder, "the cryptography library cannot start");
  Result<std::string> manifest = ksnfs::readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing);
  if (!manifest) return manifest.failure();
  Result<std::string> existing = ksnfs::readWholeFile(report.signaturePath, kLongestSignatureFile, Problem::kSignatureMissing);
  if (!existing) return existing.failure();
  std::optional<std::vector<SignatureBytes>> lines = parseSignatureLines(existing.value());
  if (!lines)
    return fail(Problem::kSignatureMalformed, report.signaturePath,
                "does not hold signatures (lines of base64 of 64 bytes)");
  const auto* bytes = reinterpret_cast<const unsigned char*>(manifest->data());
  report.signatures = lines->size();
  // A key that has already signed these bytes changes nothing, so the call can be repeated. This
  // comes before the limit on signatures, so repeating it on a full file still succeeds.
  for (const SignatureBytes& line : *lines)
    if (crypto_sign_verify_detached(line.data(), bytes, manifest->size(), key.publicKey().bytes.data()) == 0)
      return report;
  if (lines->size() >= kMostSignatures)
    return fail(Problem::kBadArgument, report.signaturePath,
                "holds " + std::to_string(kMostSignatures) + " signatures already");
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, bytes, manifest->size(), key.signingBytes());
  std::string text = existing.value();
  // Without this, a file whose last line has no newline would have the new signature joined to
  // that line, and neither could be read.
  if (!text.ends_with('\n')) text += '\n';
  text += signatureText(signature);
  Status written = ksnfs::writeFileAtomically(report.signaturePath, text, 0644);
  if (!written) return written.failure();
  report.added = true;
  report.signatures = lines->size() + 1;
  return report;
}

// Binds the manifest's hash and sequence to a short lifetime, signed with the given key. Any
// change to the manifest's bytes, signing the folder again included, calls for a new timestamp, as
// the recorded hash no longer matches.
Result<TimestampReport> timestampFolder(const std::string& folder, const SecretKey& key,
                                        const TimestampOptions& options) {
  TimestampReport report;
  report.timestampPath = folder + "/" + kTimestampName;
  report.keyId = keyIdOf(key.publicKey());
  const std::string manifestPath = folder + "/" + kManifestName;
  if (!sodiumReady()) return fail(Problem::kWriteFailed, folder, "the cryptography library cannot start");
  if (options.expiresHours < 1 || options.expiresHours > kLongestTimestampHours)
    return fail(Problem::kBadArgument, {}, "the expiry of a timestamp must be 1 to 720 hours");
  Result<std::string> manifest = ksnfs::readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing);
  if (!manifest) return manifest.failure();
  Result<std::uint64_t> sequence = manifestSequence(manifest.value(), manifestPath);
  if (!sequence) return sequence.failure();
  ContentHasher hasher;
  // The hash and the sequence come from the same bytes in memory, so they cannot describe two
  // different manifests even if the file is replaced meanwhile.
  hasher.update(manifest->data(), manifest->size());
  TimestampDocument timestamp;
  timestamp.keyId = report.keyId;
  timestamp.manifest = hasher.finish().hash;
  timestamp.sequence = sequence.value();
  timestamp.made = options.now;
  // Both times start from the same given moment. The longest span, 720 hours, comes to 2592000
  // seconds, or 30 days.
  timestamp.expires = options.now + static_cast<std::int64_t>(options.expiresHours) * 3600;
  const std::string bytes = renderTimestamp(timestamp);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.signingBytes());
  // As for the manifest: both in full first, the signature put in place
  // first, so a reader between the renames meets a pair that does not verify.
  Result<ksnfs::StagedFile> signatureFile =
      ksnfs::StagedFile::write(folder + "/" + kTimestampSignatureName, signatureText(signature), 0644);
  if (!signatureFile) return signatureFile.failure();
  Result<ksnfs::StagedFile> timestampFile = ksnfs::StagedFile::write(report.timestampPath, bytes, 0644);
  if (!timestampFile) return timestampFile.failure();
  if (Status placed = signatureFile->putInPlace(); !placed) return placed.failure();
  if (Status placed = timestampFile->putInPlace(); !placed) return placed.failure();
  report.manifestHash = toHex(timestamp.manifest);
  report.sequence = timestamp.sequence;
  report.made = timestamp.made;
  report.expires = timestamp.expires;
  return report;
}

}  // namespace ksnmanifest
