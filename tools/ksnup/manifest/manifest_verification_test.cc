// Verifying a source: a signed tree passes, and each way a source can be
// forged, damaged, replayed or left to expire is refused with its own
// problem, naming the file. Files measured against the manifest are found
// out when changed, added or missing.
#include "manifest/manifest_verification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "manifest/applied_sequence.h"
#include "manifest/manifest_document.h"
#include "manifest/manifest_signing.h"
#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::makeKey;
using testing::problemOf;
using testing::optionsAt;
using testing::put;

// A fixed clock: it is handed to signing and verifying alike, so the tests give the same result on
// whatever day they run.
constexpr std::int64_t kNow = 1800000000;
// The expiry a manifest gets when it is signed at kNow and the options leave the lifetime alone. A
// day is 86400 seconds, so the tests can step to the last second before it and to the second
// itself.
constexpr std::int64_t kExpires = kNow + kDefaultExpiryDays * 86400;

// With no sequence given, signFolder picks the number itself: 1 for a folder signed for the first
// time, and 2 when the folder already holds the manifest with sequence 1. Give a number where a
// test must not depend on that.
SigningOptions at(std::int64_t now, std::optional<std::uint64_t> sequence = std::nullopt) {
  SigningOptions options;
  options.now = now;
  options.sequence = sequence;
  return options;
}

// Builds the trust entry from the public half of the key, derived from the secret one in memory,
// so the public key file is named but not read here.
TrustedKey trusted(const testing::TestKey& key) {
  return {key.id, key.publicPath, key.secret.publicKey()};
}

// Writes `document` and a signature of its bytes by `key`, as a publisher
// with their own tools would.
void writeSigned(const std::string& folder, const std::string& document, const SecretKey& key) {
  // An Ed25519 detached signature has a fixed length of crypto_sign_BYTES, which is why the call
  // below passes null for the length it could report.
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(document.data()),
                       document.size(), key.signingBytes());
  // Both files are replaced from the same bytes. The signature file then holds this one signature,
  // so whatever an earlier signer left there no longer counts, and a test that edits the document
  // gets past the signature check to the rule it is after.
  ksntest::writeFile(folder + "/KSNUP.MANIFEST", document);
  ksntest::writeFile(folder + "/KSNUP.MANIFEST.sig", signatureText(signature));
}

// A source folder signed by the trusted key "release"; "other" is a key
// nobody trusts.
struct SignedSource {
  // Members are built in the order they are declared, not in the order of this list. `keys` must
  // stay declared above `release` and `other`, because makeKey writes into that folder while they
  // are being initialised.
  SignedSource() : release(makeKey(keys.path(), "release")), other(makeKey(keys.path(), "other")) {
    put(source.path(), "app.exe", "program");
    put(source.path(), "lib/core.dll", std::string(5000, 'c'));
    put(source.path(), "lib/data.bin", "data");
    // The first line of this file becomes the manifest's level, which the tests read back as
    // "V2R1M0".
    put(source.path(), "QPTFIDX", "V2R1M0");
    Result<SigningReport> report = signFolder(source.path(), release.secret, at(kNow));
    // An ASSERT macro returns from the function it stands in and cannot be used in a constructor,
    // so a failed signing is recorded here and the test body runs on.
    EXPECT_TRUE(report.ok()) << report.failure().message();
  }
  // Reads the files afresh on each call, so a test can spoil the folder and simply verify again.
  // `lastApplied` is the floor for the sequence, and 0 refuses none.
  Result<VerifiedManifest> verify(std::int64_t now = kNow, std::uint64_t lastApplied = 0) {
    return verifySource(source.path(), {trusted(release)}, optionsAt(now, lastApplied));
  }
  std::string manifestPath() const { return source.path() + "/KSNUP.MANIFEST"; }
  std::string signaturePath() const { return source.path() + "/KSNUP.MANIFEST.sig"; }

  ksntest::TempFolder keys;
  ksntest::TempFolder source;
  testing::TestKey release;
  testing::TestKey other;
};

TEST(VerifySource, ASignedTreeGivesItsManifest) {
  SignedSource s;
  Result<VerifiedManifest> manifest = s.verify();
  ASSERT_TRUE(manifest.ok()) << manifest.failure().message();
  EXPECT_EQ(manifest->keyId(), s.release.id);
  EXPECT_EQ(manifest->sequence(), 1u);
  EXPECT_EQ(manifest->expires(), kExpires);
  EXPECT_EQ(manifest->level(), "V2R1M0");
  ASSERT_NE(manifest->lookup("lib\\core.dll"), nullptr);
  // Compares size and hash together with a fresh measurement of the file on disk.
  EXPECT_EQ(*manifest->lookup("lib\\core.dll"), hashFile(s.source.path() + "/lib/core.dll").value());
  // Lookup takes the path exactly as the manifest spells it. The same file asked for with a
  // forward slash is not found, so callers must convert host paths first.
  EXPECT_EQ(manifest->lookup("lib/core.dll"), nullptr);
  EXPECT_EQ(manifest->lookup("KSNUP.MANIFEST"), nullptr);

  // Trusting more keys than the signer's changes nothing.
  Result<VerifiedManifest> among =
      verifySource(s.source.path(), {trusted(s.other), trusted(s.release)}, optionsAt(kNow));
  // The untrusted signer's key stands first in the list, so this passes only if the key is chosen
  // by who signed and not by its place.
  ASSERT_TRUE(among.ok());
  EXPECT_EQ(among->keyId(), s.release.id);
  // An untouched folder has no differences although the manifest and its signature lie in it
  // unlisted: the manifest's own files are not reported as kNotListed.
  Result<std::vector<Failure>> differences = compareTree(s.source.path(), manifest.value());
  ASSERT_TRUE(differences.ok());
  EXPECT_TRUE(differences->empty());
}

TEST(VerifySource, RefusesEveryForgedDamagedOrIncompleteSource) {
  struct Case {
    const char* what;
    std::function<void(SignedSource&)> spoil;
    Problem problem;
    bool namesSignature;  // the failure names the signature file, not the manifest
  };
  // Edits the manifest and leaves the signature as it was, so the bytes no longer match it. The
  // ASSERT leaves just this lambda: if `from` is not found, the case is marked failed and the loop
  // still goes on to verify.
  auto flipInManifest = [](SignedSource& s, const std::string& from, const std::string& to) {
    std::string text = ksntest::readFile(s.manifestPath());
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    ksntest::writeFile(s.manifestPath(), text);
  };
  // What the document claims decides between two of the problems. Signed again by the other key,
  // it names that key and is kUntrustedKey; with only the signature swapped it still names the
  // trusted key, whose signature does not verify, and is kBadSignature.
  const Case cases[] = {
      {"one hash digit changed",
       [&](SignedSource& s) {
         std::string text = ksntest::readFile(s.manifestPath());
         // The searched text is 15 characters long (12 for the quoted name, then colon, blank and
         // quote), so `at` lands on the first digit of the first hash.
         std::size_t at = text.find("\"blake2b256\": \"") + 15;
         // The new character is again a hex digit, so the document stays well formed and the
         // signature alone can give the change away.
         text[at] = text[at] == '0' ? '1' : '0';
         ksntest::writeFile(s.manifestPath(), text);
       },
       Problem::kBadSignature, false},
      {"the sequence raised", [&](SignedSource& s) { flipInManifest(s, "\"sequence\": 1", "\"sequence\": 9"); },
       Problem::kBadSignature, false},
      {"a blank added at the end", [](SignedSource& s) { ksntest::writeFile(s.manifestPath(), ksntest::readFile(s.manifestPath()) + " "); },
       Problem::kBadSignature, false},
      {"signed again by an untrusted key",
       [](SignedSource& s) { ASSERT_TRUE(signFolder(s.source.path(), s.other.secret, at(kNow, 2)).ok()); },
       Problem::kUntrustedKey, false},
      {"the signature swapped for an untrusted key's",
       [](SignedSource& s) { writeSigned(s.source.path(), ksntest::readFile(s.manifestPath()), s.other.secret); },
       Problem::kBadSignature, false},
      {"the manifest missing", [](SignedSource& s) { std::filesystem::remove(s.manifestPath()); },
       Problem::kManifestMissing, false},
      {"the signature missing", [](SignedSource& s) { std::filesystem::remove(s.signaturePath()); },
       Problem::kSignatureMissing, true},
      {"the signature cut short",
       [](SignedSource& s) { ksntest::writeFile(s.signaturePath(), ksntest::readFile(s.signaturePath()).substr(0, 40) + "\n"); },
       Problem::kSignatureMalformed, true},
      {"the signature not base64", [](SignedSource& s) { ksntest::writeFile(s.signaturePath(), std::string(88, '*')); },
       Problem::kSignatureMalformed, true},
      {"the manifest a folder",
       [](SignedSource& s) {
         std::filesystem::remove(s.manifestPath());
         // A folder cannot be created where a file stands, so the manifest is removed first.
         std::filesystem::create_directory(s.manifestPath());
       },
       Problem::kUnreadable, false},
      {"the manifest a named pipe without a writer",
       [](SignedSource& s) {
         std::filesystem::remove(s.manifestPath());
         // Opening a pipe for reading normally waits until somebody opens it for writing. Nobody
         // does here, so a reader that opened it plainly would hang the test instead of failing
         // it.
         ASSERT_EQ(::mkfifo(s.manifestPath().c_str(), 0600), 0);
       },
       Problem::kUnreadable, false},
      {"a document naming another key, signed by the trusted one",
       [&](SignedSource& s) {
         std::string text = ksntest::readFile(s.manifestPath());
         // A key id is 16 hex digits, so one id replaces the other exactly. The trusted key then
         // signs the edited text, which leaves the disagreement between signer and named key as
         // the one thing wrong.
         text.replace(text.find(s.release.id), 16, s.other.id);
         writeSigned(s.source.path(), text, s.release.secret);
       },
       Problem::kKeyIdMismatch, false},
      {"a signed document with an unknown field",
       [&](SignedSource& s) {
         std::string text = ksntest::readFile(s.manifestPath());
         // The 7 characters replaced are the word files with its two quotes. The extra field goes
         // in front and the rest stays valid JSON, signed by the trusted key, so the refusal has
         // to come from the strict reading.
         text.replace(text.find("\"files\""), 7, "\"extra\": 1, \"files\"");
         writeSigned(s.source.path(), text, s.release.secret);
       },
       Problem::kUnknownField, false},
      {"a signed document listing a path outside the folder",
       [&](SignedSource& s) {
         std::string text = ksntest::readFile(s.manifestPath());
         // The literal writes two backslashes into the file, which JSON reads as one, so the path
         // listed is "..\app.exe".
         text.replace(text.find("app.exe"), 7, "..\\\\app.exe");
         writeSigned(s.source.path(), text, s.release.secret);
       },
       Problem::kBadPath, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils a source of its own, so damage from one case cannot hide or cause the
    // problem of the next.
    SignedSource s;
    c.spoil(s);
    Result<VerifiedManifest> manifest = s.verify();
    EXPECT_EQ(problemOf(manifest), problemName(c.problem));
    if (!manifest.ok()) {
      EXPECT_EQ(manifest.failure().file, c.namesSignature ? s.signaturePath() : s.manifestPath());
    }
  }
}

TEST(VerifySource, ASourceSignedByNoTrustedKeyNamesTheKey) {
  SignedSource s;
  Result<VerifiedManifest> manifest = verifySource(s.source.path(), {trusted(s.other)}, optionsAt(kNow));
  EXPECT_EQ(problemOf(manifest), problemName(Problem::kUntrustedKey));
  EXPECT_NE(manifest.failure().detail.find(s.release.id), std::string::npos);
  // With no trusted keys at all the answer is still kUntrustedKey, not a success and not a bad
  // signature.
  EXPECT_EQ(problemOf(verifySource(s.source.path(), {}, optionsAt(kNow))), problemName(Problem::kUntrustedKey));
}

TEST(VerifySource, RefusesAnOlderManifestThanTheLastAppliedAndAnExpiredOne) {
  SignedSource s;
  EXPECT_TRUE(s.verify(kNow, 1).ok());  // the same manifest again is no replay
  // The source's sequence is 1. A floor of 1 equals it and is taken, while a floor of 2 is above
  // it and is refused, with the floor named in the detail.
  Result<VerifiedManifest> replayed = s.verify(kNow, 2);
  EXPECT_EQ(problemOf(replayed), problemName(Problem::kReplayed));
  EXPECT_NE(replayed.failure().detail.find("sequence 2"), std::string::npos);

  // The expiry is the first second at which the manifest is refused: one second earlier it still
  // passes.
  EXPECT_TRUE(s.verify(kExpires - 1).ok());
  Result<VerifiedManifest> expired = s.verify(kExpires);
  EXPECT_EQ(problemOf(expired), problemName(Problem::kExpired));
  EXPECT_EQ(expired.failure().file, s.manifestPath());
}

TEST(VerifySource, AReplayedSourceIsRefusedOnceANewerOneWasApplied) {
  ksntest::TestEnvironment env;
  SignedSource s;
  AppliedSequences applied(env.stateFolder());
  const std::string entrySource = "\\\\fileserver\\updates\\app";
  std::string oldManifest = ksntest::readFile(s.manifestPath());
  std::string oldSignature = ksntest::readFile(s.signaturePath());

  put(s.source.path(), "app.exe", "program, fixed");
  // Signing over the existing manifest moves the sequence from 1 to 2, and that step is what makes
  // the saved pair older.
  ASSERT_TRUE(signFolder(s.source.path(), s.release.secret, at(kNow)).ok());
  Result<VerifiedManifest> newer =
      verifySource(s.source.path(), {trusted(s.release)}, optionsAt(kNow, applied.last(7, entrySource).value()));
  ASSERT_TRUE(newer.ok());
  ASSERT_EQ(newer->sequence(), 2u);
  // The record is written after the newer manifest verified, as an update would do it. Without it
  // the entry would have no floor and the old pair below would pass.
  ASSERT_TRUE(applied.record(7, entrySource, appliedAfter(newer.value(), {}, {trusted(s.release)})).ok());

  // Whoever can write the source puts the old signed set back.
  put(s.source.path(), "app.exe", "program");
  // The restored pair is genuine: its signature verifies, its files match and it has not expired.
  // Only the recorded sequence, 2 against its 1, tells it apart.
  ksntest::writeFile(s.manifestPath(), oldManifest);
  ksntest::writeFile(s.signaturePath(), oldSignature);
  EXPECT_EQ(problemOf(verifySource(s.source.path(), {trusted(s.release)},
                                   optionsAt(kNow, applied.last(7, entrySource).value()))),
            problemName(Problem::kReplayed));
  // Another entry has applied nothing yet.
  EXPECT_TRUE(verifySource(s.source.path(), {trusted(s.release)}, optionsAt(kNow, applied.last(8, entrySource).value())).ok());
}

TEST(VerifiedManifestLookup, TellsAFileThatIsNotListedOrOfAnotherSizeOrHash) {
  SignedSource s;
  Result<VerifiedManifest> manifest = s.verify();
  ASSERT_TRUE(manifest.ok());
  FileDigest listed = *manifest->lookup("lib\\data.bin");
  FileDigest otherHash = listed;
  // Flips one bit of the hash and keeps the size, so the hash comparison has to find it.
  otherHash.hash[0] ^= 1;
  FileDigest otherSize = listed;
  otherSize.size += 1;
  struct Case {
    std::string path;
    FileDigest measured;
    const char* problem;
  };
  // The upper-case path shows that names are matched byte for byte, without folding case.
  // "(succeeded)" is what problemOf gives for a success. The host path handed to check names a
  // file that need not exist, since it serves just as the label in the failure.
  const Case cases[] = {
      {"lib\\data.bin", listed, "(succeeded)"},
      {"lib\\data.bin", otherHash, problemName(Problem::kHashMismatch)},
      {"lib\\data.bin", otherSize, problemName(Problem::kSizeMismatch)},
      {"lib\\new.bin", listed, problemName(Problem::kNotListed)},
      {"LIB\\DATA.BIN", listed, problemName(Problem::kNotListed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status status = manifest->check(c.path, c.measured, "/host/file");
    EXPECT_EQ(problemOf(status), c.problem);
    if (!status.ok()) {
      EXPECT_EQ(status.failure().file, "/host/file");
    }
  }
  // The listed content is "data", 4 bytes, so 5 is a mismatch.
  EXPECT_TRUE(manifest->checkSize("lib\\data.bin", 4, "/h").ok());
  EXPECT_EQ(problemOf(manifest->checkSize("lib\\data.bin", 5, "/h")), problemName(Problem::kSizeMismatch));
  EXPECT_EQ(problemOf(manifest->checkSize("nothing", 4, "/h")), problemName(Problem::kNotListed));
}

TEST(CompareTree, FindsFilesChangedAddedOrMissingAfterSigning) {
  SignedSource s;
  Result<VerifiedManifest> manifest = s.verify();
  ASSERT_TRUE(manifest.ok());
  // Both texts have 7 bytes, so a comparison of sizes finds nothing and the file must be hashed.
  put(s.source.path(), "app.exe", "PROGRAM");          // same size, other bytes
  put(s.source.path(), "lib/core.dll", "shorter");     // another size
  put(s.source.path(), "lib/extra.dll", "smuggled");   // not listed
  std::filesystem::remove(s.source.path() + "/lib/data.bin");

  Result<std::vector<Failure>> differences = compareTree(s.source.path(), manifest.value(), 3);
  ASSERT_TRUE(differences.ok());
  std::vector<std::pair<std::string, std::string>> found;
  for (const Failure& f : differences.value()) found.emplace_back(f.file, problemName(f.problem));
  const std::string root = s.source.path();
  // The whole list is compared, so an extra, doubled or misplaced entry fails too. The missing
  // file takes its place by path between core.dll and extra.dll, whatever order the three threads
  // finish in, and the unchanged QPTFIDX does not appear.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {root + "/app.exe", problemName(Problem::kHashMismatch)},
                       {root + "/lib/core.dll", problemName(Problem::kSizeMismatch)},
                       {root + "/lib/data.bin", problemName(Problem::kFileMissing)},
                       {root + "/lib/extra.dll", problemName(Problem::kNotListed)},
                   }));
}

}  // namespace
}  // namespace ksnmanifest
