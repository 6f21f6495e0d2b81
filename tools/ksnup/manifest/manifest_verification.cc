// Verifying a manifest: signatures first, then the document, its name and
// the count of signers, then the sequences, the expiry and the timestamp, so that nothing of an unsigned document decides
// more than the wording of a refusal.
#include "manifest/manifest_verification.h"

#include <algorithm>
#include <ctime>

#include "fs/whole_file.h"
#include "manifest/manifest_document.h"
#include "manifest/manifest_signing.h"
#include "manifest/source_tree.h"
#include "manifest/timestamp_document.h"

namespace ksnmanifest {
// Decides whether a source folder's manifest can be believed, and then measures files against it.
// verifySource reads the manifest, its signatures and, when the entry asks for freshness, the
// timestamp into memory; verifyManifest judges those bytes and returns either the first failure or
// a VerifiedManifest. That object carries the listed sizes and hashes, which check and compareTree
// hold real files against. appliedAfter turns it into the sequence and hash kept for each key, the
// form in which a later verification takes them through its options to refuse a replay.
VerifiedManifest::VerifiedManifest(std::string manifestPath, std::string keyId, std::uint64_t sequence,
                                   std::int64_t expires, std::optional<std::string> level,
                                   std::map<std::string, FileDigest> files)
    : manifestPath_(std::move(manifestPath)),
      keyId_(std::move(keyId)),
      sequence_(sequence),
      expires_(expires),
      level_(std::move(level)),
      files_(std::move(files)) {}

// The match is exact, on the manifest's own spelling with backslashes, as in lib\core.dll. The
// pointer leads into files_, so it must not outlive this manifest; null means the path is not
// listed.
const FileDigest* VerifiedManifest::lookup(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

Status VerifiedManifest::checkSize(const std::string& path, std::uint64_t size,
                                   const std::string& hostPath) const {
  // Needs no hash, so a file of the wrong length can be refused before its contents are read.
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
  // checkSize has just found the path, so lookup cannot return null here. A hash mismatch
  // therefore means the same length with other contents.
  if (lookup(path)->hash != measured.hash)
    return fail(Problem::kHashMismatch, hostPath,
                "has contents other than the signed manifest lists (BLAKE2b-256 " +
                    toHex(measured.hash) + ", listed " + toHex(lookup(path)->hash) + ")");
  return Done{};
}

namespace {

std::string hashText(const std::string& bytes) {
  ContentHasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return toHex(hasher.finish().hash);
}

// Goes by the key's bytes alone; the key id plays no part. libsodium returns 0 for a valid
// signature, and sodiumReady must have succeeded before the call.
bool verifies(const SignatureBytes& signature, const std::string& bytes, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), key.bytes.data()) == 0;
}

// The timestamp vouches for exactly these manifest bytes, is signed by a
// trusted key, was made within the entry's hours and has not expired.
Status checkTimestamp(const SourceFiles& files, const std::string& manifestHash, std::uint64_t sequence,
                      const std::vector<TrustedKey>& trusted, const VerifyOptions& options,
                      VerifiedManifest::Provenance* provenance) {
  const std::string path = files.folder + "/" + kTimestampName;
  const std::string signaturePath = files.folder + "/" + kTimestampSignatureName;
  if (!files.timestampPresent)
    return fail(Problem::kTimestampMissing, path,
                "the entry asks for a timestamp no older than " + std::to_string(options.freshnessHours) +
                    " hours, and the source has none");
  std::optional<std::vector<SignatureBytes>> lines = parseSignatureLines(files.timestampSignature);
  if (!lines) return fail(Problem::kSignatureMalformed, signaturePath, "does not hold a signature");
  bool trustedSigner = false;
  // One line by one trusted key is enough, and that key need not be among the manifest's signers.
  // Once a line has verified, the || skips the remaining verifications.
  for (const SignatureBytes& line : *lines)
    for (const TrustedKey& key : trusted) trustedSigner = trustedSigner || verifies(line, files.timestamp, key.key);
  if (!trustedSigner) return fail(Problem::kUntrustedKey, path, "is not signed by any trusted key");
  Result<TimestampDocument> timestamp = parseTimestamp(files.timestamp, path);
  if (!timestamp) return timestamp.failure();
  if (toHex(timestamp->manifest) != manifestHash || timestamp->sequence != sequence)
    return fail(Problem::kTimestampMismatch, path,
                "vouches for another manifest (sequence " + std::to_string(timestamp->sequence) +
                    ") than the one in the source (sequence " + std::to_string(sequence) + ")");
  if (options.now >= timestamp->expires)
    return fail(Problem::kTimestampExpired, path, "expired at " + utcText(timestamp->expires));
  // Widened to 64 bits before the multiplication, so a large number of hours cannot overflow 32.
  // With now at 1800000000 and 24 hours the limit is 1799913600; a timestamp made in that very
  // second still passes.
  const std::int64_t oldest = options.now - static_cast<std::int64_t>(options.freshnessHours) * 3600;
  if (timestamp->made < oldest)
    return fail(Problem::kTimestampStale, path,
                "was made at " + utcText(timestamp->made) + ", longer ago than the " +
                    std::to_string(options.freshnessHours) + " hours the entry allows");
  provenance->timestampMade = timestamp->made;
  provenance->timestampExpires = timestamp->expires;
  return Done{};
}

}  // namespace

// Works on the bytes in `files` and takes the folder only to build paths. When freshnessHours is
// above 0 the caller must have filled in the timestamp fields too, as verifySource does. The
// checks run in a fixed order and the first to fail gives the answer, so a manifest that is both
// replayed and expired is reported as replayed.
Result<VerifiedManifest> verifyManifest(const SourceFiles& files, const std::vector<TrustedKey>& trusted,
                                        const VerifyOptions& options) {
  const std::string manifestPath = files.folder + "/" + kManifestName;
  const std::string signaturePath = files.folder + "/" + kSignatureName;
  if (!sodiumReady()) return fail(Problem::kUnreadable, manifestPath, "the cryptography library cannot start");
  std::optional<std::vector<SignatureBytes>> lines = parseSignatureLines(files.signatures);
  if (!lines)
    return fail(Problem::kSignatureMalformed, signaturePath,
                "does not hold signatures (one line of base64 of 64 bytes each)");

  // Each trusted key counts once, however many lines it signed.
  std::vector<const TrustedKey*> signers;
  // The signers come out in the order of `trusted`, not of the lines in the file, and
  // signers.front() below relies on there being at least one. The pointers lead into the caller's
  // list.
  for (const TrustedKey& key : trusted)
    for (const SignatureBytes& line : *lines)
      if (verifies(line, files.manifest, key.key)) {
        signers.push_back(&key);
        break;
      }
  if (signers.empty()) {
    // Only the wording depends on the unverified document: a key id that is
    // trusted means the bytes changed after signing.
    std::string claimed = claimedKeyId(files.manifest);
    for (const TrustedKey& key : trusted)
      if (!claimed.empty() && key.id == claimed)
        return fail(Problem::kBadSignature, manifestPath,
                    "does not match its signature by trusted key " + claimed +
                        ": the manifest or its signature changed after signing");
    return fail(Problem::kUntrustedKey, manifestPath,
                claimed.empty() ? std::string("is not signed by any trusted key")
                                : "is signed by key " + claimed + ", which is not trusted");
  }

  Result<ManifestDocument> document = parseManifest(files.manifest, manifestPath);
  if (!document) return document.failure();
  // With one signature the document names the key that made it; a second
  // signer adds a line and leaves the document as it was.
  if (lines->size() == 1 && document->keyId != signers.front()->id)
    return fail(Problem::kKeyIdMismatch, manifestPath,
                "names key " + document->keyId + " but is signed by key " + signers.front()->id);
  if (!options.signedName.empty()) {
    if (!document->name)
      return fail(Problem::kNameMissing, manifestPath,
                  "names no part, and the entry takes only a manifest named \"" + options.signedName + "\"");
    if (*document->name != options.signedName)
      return fail(Problem::kNameMismatch, manifestPath,
                  "is the manifest of \"" + *document->name + "\", and the entry takes only \"" +
                      options.signedName + "\"");
  }
  // A setting of 0 still asks for one signature. Lines by keys that are not trusted do not count:
  // two lines with one trusted signer fall short of a required 2.
  const unsigned required = std::max(options.signaturesRequired, 1u);
  if (signers.size() < required) {
    std::string ids;
    for (const TrustedKey* key : signers) ids += (ids.empty() ? "" : ", ") + key->id;
    return fail(Problem::kTooFewSignatures, signaturePath,
                "holds signatures by " + std::to_string(signers.size()) + " trusted key" +
                    (signers.size() == 1 ? "" : "s") + " (" + ids + "); the entry asks for " +
                    std::to_string(required));
  }

  const std::string manifestHash = hashText(files.manifest);
  // The floor for every key. An equal sequence passes, so that the manifest last applied can be
  // applied again: with a floor of 41, 40 is refused and 41 goes on.
  if (document->sequence < options.lastAppliedSequence)
    return fail(Problem::kReplayed, manifestPath,
                "has sequence " + std::to_string(document->sequence) + ", older than sequence " +
                    std::to_string(options.lastAppliedSequence) + " already applied");
  for (const TrustedKey* key : signers) {
    auto last = options.applied.find(key->id);
    // A key with no record has only the common floor above to meet. Of the keys with one, a single
    // newer record is enough to refuse the manifest, whoever else signed it.
    if (last == options.applied.end()) continue;
    if (document->sequence < last->second.sequence)
      return fail(Problem::kReplayed, manifestPath,
                  "has sequence " + std::to_string(document->sequence) + ", older than sequence " +
                      std::to_string(last->second.sequence) + " of key " + key->id + " already applied");
    // The same number on other bytes means two manifests share a sequence, and neither can be
    // called the newer, so the one already applied stands. A record without a hash cannot tell
    // them apart and lets the number pass.
    if (document->sequence == last->second.sequence && !last->second.manifestHash.empty() &&
        last->second.manifestHash != manifestHash)
      return fail(Problem::kReplayed, manifestPath,
                  "has sequence " + std::to_string(document->sequence) + " of key " + key->id +
                      ", already applied with another manifest");
  }
  if (options.now >= document->expires)
    return fail(Problem::kExpired, manifestPath, "expired at " + utcText(document->expires));

  VerifiedManifest::Provenance provenance;
  provenance.name = document->name;
  for (const TrustedKey* key : signers) provenance.signers.push_back(key->id);
  provenance.manifestHash = manifestHash;
  if (options.freshnessHours > 0) {
    Status fresh = checkTimestamp(files, manifestHash, document->sequence, trusted, options, &provenance);
    if (!fresh) return fresh.failure();
  }
  // The key the document names is reported only if its signature was verified. If A made the
  // manifest, B added a signature and only B is trusted, the document says A but the result says
  // B. This may refer into the document, so the moves below take only its level and files.
  const std::string& keyId =
      std::find_if(signers.begin(), signers.end(), [&](const TrustedKey* k) { return k->id == document->keyId; }) !=
              signers.end()
          ? document->keyId
          : signers.front()->id;
  VerifiedManifest verified(manifestPath, keyId, document->sequence, document->expires,
                            std::move(document->level), std::move(document->files));
  verified.setProvenance(std::move(provenance));
  return verified;
}

// Each file is read once, with a length limit and links refused, and the bytes whose signature is
// checked are the ones parsed later: a change on disk in between cannot slip in.
Result<VerifiedManifest> verifySource(const std::string& folder,
                                      const std::vector<TrustedKey>& trusted,
                                      const VerifyOptions& options) {
  SourceFiles files;
  files.folder = folder;
  std::string manifestPath = folder + "/" + kManifestName;
  std::string signaturePath = folder + "/" + kSignatureName;
  if (!sodiumReady()) return fail(Problem::kUnreadable, manifestPath, "the cryptography library cannot start");
  Result<std::string> bytes = ksnfs::readWholeFile(manifestPath, kLongestManifest, Problem::kManifestMissing, ksnfs::Links::kRefuseLinks);
  if (!bytes) {
    if (bytes.failure().problem == Problem::kManifestMissing)
      return fail(Problem::kManifestMissing, manifestPath, "the source has no signed manifest");
    return bytes.failure();
  }
  Result<std::string> signatureFile = ksnfs::readWholeFile(signaturePath, kLongestSignatureFile, Problem::kSignatureMissing, ksnfs::Links::kRefuseLinks);
  if (!signatureFile) {
    if (signatureFile.failure().problem == Problem::kSignatureMissing)
      return fail(Problem::kSignatureMissing, signaturePath, "the manifest has no signature");
    return signatureFile.failure();
  }
  files.manifest = std::move(bytes.value());
  files.signatures = std::move(signatureFile.value());
  if (options.freshnessHours > 0) {
    Result<std::string> timestamp = ksnfs::readWholeFile(folder + "/" + kTimestampName, kLongestTimestamp,
                                                  Problem::kTimestampMissing, ksnfs::Links::kRefuseLinks);
    // A missing timestamp is no failure yet: checkTimestamp reports it after the manifest's own
    // checks, so an expired manifest is reported as expired first. Other read errors stop here, as
    // does a timestamp without its signature file.
    if (!timestamp && timestamp.failure().problem != Problem::kTimestampMissing) return timestamp.failure();
    if (timestamp) {
      Result<std::string> signature = ksnfs::readWholeFile(folder + "/" + kTimestampSignatureName, kLongestSignatureFile,
                                                    Problem::kSignatureMissing, ksnfs::Links::kRefuseLinks);
      if (!signature) return signature.failure();
      files.timestampPresent = true;
      files.timestamp = std::move(timestamp.value());
      files.timestampSignature = std::move(signature.value());
    }
  }
  return verifyManifest(files, trusted, options);
}

// Keeps the records of keys still trusted, then writes the signers' new ones over them. With A at
// 5 and B at 9 before, only A trusted now and a manifest of sequence 10 signed by A, the result is
// A at 10 and nothing for B, so a B trusted again later starts without a record.
std::map<std::string, AppliedKey> appliedAfter(const VerifiedManifest& manifest,
                                              const std::map<std::string, AppliedKey>& before,
                                              const std::vector<TrustedKey>& trusted) {
  std::map<std::string, AppliedKey> after;
  for (const auto& [id, applied] : before)
    for (const TrustedKey& key : trusted)
      if (key.id == id) after[id] = applied;
  for (const std::string& id : manifest.provenance().signers)
    after[id] = AppliedKey{manifest.sequence(), manifest.provenance().manifestHash};
  return after;
}

// Fails as a whole only when the folder cannot be listed. Everything else, a file that cannot be
// hashed included, becomes one entry in the returned list, which is empty when the tree matches.
Result<std::vector<Failure>> compareTree(const std::string& folder, const VerifiedManifest& manifest,
                                         unsigned threads) {
  Result<std::vector<SourceFile>> files = listSourceFiles(folder);
  if (!files) return files.failure();
  std::vector<std::string> hostPaths;
  for (const SourceFile& file : files.value()) hostPaths.push_back(file.hostPath);
  // digests[i] must belong to files[i]; the loop below pairs them by index.
  std::vector<Result<FileDigest>> digests = hashFiles(hostPaths, threads);

  // Both lists are in path order: walk them side by side. `upTo` null
  // reports every listed file still left.
  std::vector<Failure> differences;
  auto listed = manifest.files().begin();
  // `listed` is captured by reference and only moves forward. With a, b and d listed and b and c
  // on disk, the call for b reports a and steps past b, the call for c reports nothing and leaves
  // c to check() as not listed, and the last call reports d.
  auto reportMissing = [&](const std::string* upTo) {
    for (; listed != manifest.files().end() && (upTo == nullptr || listed->first < *upTo); ++listed) {
      std::string hostPath = folder + "/" + listed->first;
      // Starts after the folder, so a backslash in the folder's own name is kept.
      std::replace(hostPath.begin() + static_cast<std::ptrdiff_t>(folder.size()), hostPath.end(), '\\', '/');
      differences.push_back(fail(Problem::kFileMissing, hostPath, "is listed in the signed manifest but missing"));
    }
    if (upTo != nullptr && listed != manifest.files().end() && listed->first == *upTo) ++listed;
  };
  for (std::size_t i = 0; i < files->size(); ++i) {
    const SourceFile& file = files.value()[i];
    // Comes before the digest is looked at, so a file that could not be hashed is stepped past and
    // not reported a second time as missing.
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
