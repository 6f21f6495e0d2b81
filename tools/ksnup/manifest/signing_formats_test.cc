// The files of the signing scheme stay readable by other tools: everything
// here is checked with libsodium's plain calls on the files' bytes and a
// plain JSON parser, not with this library's readers. A public key file is
// base64 of the 32-byte Ed25519 key; a signature file holds one base64
// line per signature of the manifest file's exact bytes; a hash is
// BLAKE2b-256 (crypto_generichash with 32 bytes, no key) in lower-case hex;
// a key id is the first 16 hex digits of the hash of the public key.
#include <sodium.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "manifest/manifest_signing.h"
#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

std::vector<unsigned char> fromBase64(const std::string& line) {
  // Decoded bytes are fewer than the base64 characters they come from, so a buffer as long as the
  // line is enough; it is cut to the real length afterwards.
  std::vector<unsigned char> bytes(line.size());
  std::size_t length = 0;
  // Newlines are skipped, so a whole key file can be passed as well as a single line. With null
  // for the end pointer, libsodium fails when anything is left undecoded, so trailing rubbish does
  // not slip through.
  EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), "\n", &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0)
      << line;
  bytes.resize(length);
  return bytes;
}

std::string blake2b256Hex(const std::string& bytes) {
  unsigned char hash[32];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  // 32 bytes give 64 hex digits, and sodium_bin2hex also writes a terminating zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

bool plainVerify(const std::vector<unsigned char>& signature, const std::string& bytes,
                 const std::vector<unsigned char>& key) {
  // The libsodium call takes bare pointers and reads a fixed 64 bytes of signature and 32 of key.
  // The lengths must be checked first, or a short decode would be read past its end.
  return signature.size() == crypto_sign_BYTES && key.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), key.data()) == 0;
}

// A newline at the very end adds no empty line, so the number of lines equals the number of
// signatures.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SigningFormats, ManifestSignaturesAndTimestampVerifyWithPlainLibsodium) {
  // sodium_init gives 0 the first time, 1 when the library is already set up and a negative number
  // on failure, so 1 must pass too.
  ASSERT_GE(sodium_init(), 0);
  ksntest::TempFolder keys, source;
  testing::TestKey first = testing::makeKey(keys.path(), "first");
  testing::TestKey second = testing::makeKey(keys.path(), "second");
  testing::put(source.path(), "bin/app.dll", "the program");
  testing::put(source.path(), "QPTFIDX", "V2R1M0");
  SigningOptions options;
  options.now = 1767225600;
  options.name = "suite.help";
  options.secretKeyFile = first.secretPath;
  ASSERT_TRUE(signFolder(source.path(), first.secret, options).ok());
  // The second signer signs the manifest already there, so this must follow signFolder. The
  // document stays as the first signer wrote it and goes on naming the first key.
  ASSERT_TRUE(addSignature(source.path(), second.secret).ok());
  TimestampOptions stamp;
  // An hour after the manifest was signed, so the time in the timestamp cannot be mistaken for the
  // manifest's own.
  stamp.now = 1767225600 + 3600;
  ASSERT_TRUE(timestampFolder(source.path(), second.secret, stamp).ok());

  // Read after both signatures are in place: the first one must still verify against the bytes as
  // they now stand.
  const std::string manifest = ksntest::readFile(source.path() + "/KSNUP.MANIFEST");
  const std::vector<unsigned char> firstKey = fromBase64(ksntest::readFile(first.publicPath));
  const std::vector<unsigned char> secondKey = fromBase64(ksntest::readFile(second.publicPath));
  const std::vector<std::string> signatures = linesOf(ksntest::readFile(source.path() + "/KSNUP.MANIFEST.sig"));
  ASSERT_EQ(signatures.size(), 2u) << "one line per signer, the first signer's first";
  EXPECT_TRUE(plainVerify(fromBase64(signatures[0]), manifest, firstKey));
  EXPECT_TRUE(plainVerify(fromBase64(signatures[1]), manifest, secondKey));
  // The crossed pair must fail, which shows that plainVerify can say no and that the two lines
  // belong to different keys.
  EXPECT_FALSE(plainVerify(fromBase64(signatures[0]), manifest, secondKey));
  EXPECT_EQ(blake2b256Hex(std::string(firstKey.begin(), firstKey.end())).substr(0, 16), first.id);

  const nlohmann::json document = nlohmann::json::parse(manifest);
  EXPECT_EQ(document["format"], "ksnup-manifest");
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["name"], "suite.help");
  EXPECT_EQ(document["keyId"], first.id);
  EXPECT_EQ(document["level"], "V2R1M0");
  // Without this flag the test would pass when the file is absent from the list, because the
  // checks in the loop would never run.
  bool listed = false;
  for (const nlohmann::json& file : document["files"]) {
    if (file["path"] != "bin\\app.dll") continue;
    listed = true;
    // "the program" is 11 bytes, written without a newline.
    EXPECT_EQ(file["size"], 11);
    EXPECT_EQ(file["blake2b256"], blake2b256Hex("the program"));
  }
  EXPECT_TRUE(listed);

  const std::string timestamp = ksntest::readFile(source.path() + "/KSNUP.TIMESTAMP");
  const std::vector<std::string> stampSignature = linesOf(ksntest::readFile(source.path() + "/KSNUP.TIMESTAMP.sig"));
  ASSERT_EQ(stampSignature.size(), 1u);
  EXPECT_TRUE(plainVerify(fromBase64(stampSignature[0]), timestamp, secondKey));
  const nlohmann::json stampDocument = nlohmann::json::parse(timestamp);
  EXPECT_EQ(stampDocument["format"], "ksnup-timestamp");
  // The hash covers the manifest file's exact bytes. Hashing the parsed document written out again
  // could differ in blanks or field order.
  EXPECT_EQ(stampDocument["manifest"], blake2b256Hex(manifest));
  EXPECT_EQ(stampDocument["sequence"], document["sequence"]);
  EXPECT_EQ(stampDocument["made"], 1767225600 + 3600);
  // With no lifetime set in the options a timestamp lasts 24 hours from when it was made: made at
  // 1767229200, it expires at 1767315600.
  EXPECT_EQ(stampDocument["expires"], 1767225600 + 3600 + 24 * 3600);
  EXPECT_EQ(stampDocument["keyId"], second.id);
}

}  // namespace
}  // namespace ksnmanifest
