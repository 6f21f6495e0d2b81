// Signing a folder: what lands in it, how the sequence goes on, and that any
// Ed25519 verifier accepts the signature on the manifest's bytes.
#include "manifest/manifest_signing.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>

#include "fs/private_folder.h"
#include "manifest/manifest_document.h"
#include "manifest/manifest_test_support.h"
#include "manifest/manifest_verification.h"

namespace ksnmanifest {
namespace {

using testing::makeKey;
using testing::problemOf;
using testing::optionsAt;
using testing::put;

// Signs throwaway source folders with signFolder and checks what lands on disk as well as the
// report. The fixture fills one folder with three files and makes the key pair in another; a test
// signs, reads the manifest back through parseManifest and compares. Several refusals are checked
// twice, by the problem's name and by the earlier manifest staying as it was. The full-disk test
// brings a small tmpfs of its own, since it has to use up the space. kNow is the clock of each
// signing, so expiry times come out exact.
constexpr std::int64_t kNow = 1800000000;

class SigningTest : public ::testing::Test {
 protected:
  SigningTest() : key(makeKey(keys.path(), "release")) {
    put(source.path(), "app.exe", "program");
    put(source.path(), "lib/core.dll", std::string(100000, 'c'));
    put(source.path(), "QPTFIDX", "V2R1M0 and more");
  }
  static SigningOptions options(std::uint32_t days = kDefaultExpiryDays,
                                std::optional<std::uint64_t> sequence = std::nullopt) {
    SigningOptions options;
    options.now = kNow;
    options.expiresDays = days;
    options.sequence = sequence;
    return options;
  }
  Result<SigningReport> sign(const SigningOptions& given = options()) {
    return signFolder(source.path(), key.secret, given);
  }
  ManifestDocument writtenDocument() {
    Result<ManifestDocument> document =
        parseManifest(ksntest::readFile(source.path() + "/KSNUP.MANIFEST"), "M");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns one. A manifest that does not parse gives an empty document for the caller's
    // own checks to fail on.
    EXPECT_TRUE(document.ok());
    return document.ok() ? document.value() : ManifestDocument{};
  }

  // Stays ahead of `key`, whose initialiser writes into keys.path(): members are built in the
  // order declared here.
  ksntest::TempFolder keys;
  ksntest::TempFolder source;
  testing::TestKey key;
};

TEST_F(SigningTest, WritesAManifestOfEveryFileAndItsSignature) {
  Result<SigningReport> report = sign(options(7));
  ASSERT_TRUE(report.ok()) << report.failure().message();
  EXPECT_EQ(report->sequence, 1u);
  EXPECT_EQ(report->expires, kNow + 7 * 86400);
  EXPECT_EQ(report->files, 3u);
  EXPECT_EQ(report->keyId, key.id);
  EXPECT_EQ(report->level, "V2R1M0");

  ManifestDocument document = writtenDocument();
  EXPECT_EQ(document.keyId, key.id);
  EXPECT_EQ(document.level, "V2R1M0");
  ASSERT_EQ(document.files.size(), 3u);
  EXPECT_EQ(document.files.at("lib\\core.dll").size, 100000u);
  Result<FileDigest> measured = hashFile(source.path() + "/lib/core.dll");
  EXPECT_EQ(document.files.at("lib\\core.dll"), measured.value());

  EXPECT_EQ(ksnfs::fileMode(report->manifestPath), 0644);
  EXPECT_EQ(ksnfs::fileMode(report->signaturePath), 0644);
  // Nothing of the atomic writes is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(source.path())) ++entries;
  // directory_iterator does not go into folders: app.exe, QPTFIDX, lib, the manifest and its
  // signature make five, and a leftover temporary file would make six.
  EXPECT_EQ(entries, 5u);
}

TEST_F(SigningTest, TheSignatureVerifiesWithPlainLibsodiumOnTheFileBytes) {
  ASSERT_TRUE(sign().ok());
  std::string manifest = ksntest::readFile(source.path() + "/KSNUP.MANIFEST");
  std::string signatureText = ksntest::readFile(source.path() + "/KSNUP.MANIFEST.sig");
  std::string publicText = ksntest::readFile(key.publicPath);
  ASSERT_TRUE(signatureText.ends_with("\n") && publicText.ends_with("\n"));

  unsigned char signature[crypto_sign_BYTES];
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, libsodium fails on anything that is not
  // base64, so size() - 1 leaves the line feed out.
  ASSERT_EQ(sodium_base642bin(signature, sizeof signature, signatureText.data(), signatureText.size() - 1,
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  ASSERT_EQ(length, sizeof signature);
  ASSERT_EQ(sodium_base642bin(pub, sizeof pub, publicText.data(), publicText.size() - 1, nullptr, &length,
                              nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  ASSERT_EQ(length, sizeof pub);
  auto bytes = reinterpret_cast<const unsigned char*>(manifest.data());
  EXPECT_EQ(crypto_sign_verify_detached(signature, bytes, manifest.size(), pub), 0);
  // One flipped bit must break the signature. Writing through operator[] keeps the string's
  // buffer, so `bytes` still points at the changed text.
  manifest[manifest.size() / 2] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(signature, bytes, manifest.size(), pub), 0);
}

TEST_F(SigningTest, TheSequenceGoesOnFromTheManifestItReplaces) {
  // Each call replaces the last one's manifest under the same key: 1 where there was none, then 2,
  // then the 40 given, from which the next call goes on to 41.
  ASSERT_EQ(sign()->sequence, 1u);
  ASSERT_EQ(sign()->sequence, 2u);
  ASSERT_EQ(sign(options(kDefaultExpiryDays, 40))->sequence, 40u);
  ASSERT_EQ(sign()->sequence, 41u);
  EXPECT_EQ(writtenDocument().sequence, 41u);
}

TEST_F(SigningTest, AManifestThisKeyDidNotSignIsNotCountedOn) {
  testing::TestKey other = makeKey(keys.path(), "other");
  ASSERT_TRUE(signFolder(source.path(), other.secret, options(kDefaultExpiryDays, 1000)).ok());
  std::string before = ksntest::readFile(source.path() + "/KSNUP.MANIFEST");

  struct Case {
    const char* what;
    void (*spoil)(const std::string& folder);
  };
  const Case cases[] = {
      {"signed by another key", [](const std::string&) {}},
      {"its signature missing", [](const std::string& f) { std::filesystem::remove(f + "/KSNUP.MANIFEST.sig"); }},
  };
  // The cases build on each other: the second removes the signature of the same manifest at
  // sequence 1000, and it stays gone for the checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil(source.path());
    Result<SigningReport> report = sign();
    EXPECT_EQ(problemOf(report), problemName(Problem::kPreviousManifest));
    EXPECT_EQ(ksntest::readFile(source.path() + "/KSNUP.MANIFEST"), before);
  }
  // A sequence given by the publisher replaces it, when it is above the
  // replaced one: one at or below it would undo that one on workstations.
  for (std::uint64_t notAbove : {5u, 1000u}) {
    // 5 is below 1000 and 1000 equals it, so both are refused, although the old manifest has no
    // signature file left to vouch for its number.
    SCOPED_TRACE(notAbove);
    EXPECT_EQ(problemOf(sign(options(kDefaultExpiryDays, notAbove))), problemName(Problem::kBadArgument));
    EXPECT_EQ(ksntest::readFile(source.path() + "/KSNUP.MANIFEST"), before);
  }
  Result<SigningReport> report = sign(options(kDefaultExpiryDays, 1001));
  ASSERT_TRUE(report.ok()) << report.failure().message();
  EXPECT_EQ(writtenDocument().keyId, key.id);
}

TEST_F(SigningTest, RefusesArgumentsOutOfRangeAndFoldersItCannotVouchFor) {
  EXPECT_EQ(problemOf(sign(options(0))), problemName(Problem::kBadArgument));
  EXPECT_EQ(problemOf(sign(options(3651))), problemName(Problem::kBadArgument));
  EXPECT_EQ(problemOf(sign(options(kDefaultExpiryDays, 0))), problemName(Problem::kBadArgument));
  // The longest expiry allowed, and the first signing in this test to succeed: it gets sequence 1,
  // which the check after the symlink's refusal expects to find again.
  EXPECT_TRUE(sign(options(3650)).ok());

  ASSERT_EQ(::symlink("/etc/passwd", (source.path() + "/lib/passwd").c_str()), 0);
  Result<SigningReport> report = sign();
  EXPECT_EQ(problemOf(report), problemName(Problem::kUnsupportedFile));
  EXPECT_EQ(writtenDocument().sequence, 1u);  // the last good manifest stays
  std::filesystem::remove(source.path() + "/lib/passwd");

  // The escape ends at R, which is no hex digit, so a control byte 0x01 sits inside the level.
  put(source.path(), "QPTFIDX", "V1\x01R2M");
  EXPECT_EQ(problemOf(sign()), problemName(Problem::kUnsupportedFile));
}

TEST_F(SigningTest, RefusesAFolderThatHoldsTheSecretKey) {
  testing::TestKey inside = makeKey(source.path() + "/lib", "release");
  // One key file under two spellings, with a trailing slash on the folder as well: the refusal
  // must not depend on how the paths are written.
  for (const std::string& given : {inside.secretPath, source.path() + "/lib/../lib/release.key"}) {
    SCOPED_TRACE(given);
    SigningOptions withKey = options();
    withKey.secretKeyFile = given;
    Result<SigningReport> report = signFolder(source.path() + "/", inside.secret, withKey);
    EXPECT_EQ(problemOf(report), problemName(Problem::kUnsupportedFile));
    EXPECT_FALSE(std::filesystem::exists(source.path() + "/KSNUP.MANIFEST"));
  }
  SigningOptions outside = options();
  outside.secretKeyFile = key.secretPath;
  EXPECT_TRUE(signFolder(source.path(), key.secret, outside).ok());
}

// A small tmpfs of its own, unmounted when the test ends however it ends.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const char* size) {
    ksntest::keepMountsPrivate();
    std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // Runs before folder_ is destroyed, so the folder is no longer a mount point when TempFolder
    // goes. MNT_DETACH detaches the mount even while it is in use.
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return folder_.path(); }

 private:
  ksntest::TempFolder folder_;
  bool mounted_ = false;
};

TEST(SigningOnAFullDisk, LeavesTheOldManifestAndSignatureWhole) {
  SmallFileSystem disk("256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ksntest::TempFolder keys;
  testing::TestKey key = makeKey(keys.path(), "release");
  std::string source = disk.path() + "/source";
  put(source, "app.exe", "program");
  SigningOptions options;
  options.now = kNow;
  ASSERT_TRUE(signFolder(source, key.secret, options).ok());
  std::string manifest = ksntest::readFile(source + "/KSNUP.MANIFEST");
  std::string signature = ksntest::readFile(source + "/KSNUP.MANIFEST.sig");

  // Room for a signature, none for a manifest of 400 more files.
  for (int i = 0; i < 400; ++i) put(source, "many/file" + std::to_string(i), "");
  std::uintmax_t room = std::filesystem::space(disk.path()).available;
  // Keeps the unsigned subtraction below from wrapping. The filler lies beside the source folder,
  // so it is not signed, and it leaves 16384 bytes: 401 entries would have to average under 41
  // bytes each to fit.
  ASSERT_GT(room, 16384u);
  put(disk.path(), "filler", std::string(room - 16384, 'f'));

  Result<SigningReport> report = signFolder(source, key.secret, options);
  EXPECT_EQ(problemOf(report), problemName(Problem::kWriteFailed));
  EXPECT_EQ(ksntest::readFile(source + "/KSNUP.MANIFEST"), manifest);
  EXPECT_EQ(ksntest::readFile(source + "/KSNUP.MANIFEST.sig"), signature);
  for (const auto& entry : std::filesystem::directory_iterator(source))
    EXPECT_FALSE(entry.path().filename().string().find(".tmp.") != std::string::npos) << entry.path();
  TrustedKey trusted{key.id, key.publicPath, key.secret.publicKey()};
  // The old pair still verifies although the folder now holds 400 files it does not list:
  // verifySource judges the manifest, not the tree.
  EXPECT_TRUE(verifySource(source, {trusted}, optionsAt(kNow)).ok());

  std::filesystem::remove(disk.path() + "/filler");
  ASSERT_TRUE(signFolder(source, key.secret, options).ok());
  EXPECT_EQ(verifySource(source, {trusted}, optionsAt(kNow))->files().size(), 401u);
}

}  // namespace
}  // namespace ksnmanifest
