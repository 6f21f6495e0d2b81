// Key pair files: what keygen writes, that it never overwrites a secret
// key, and which key file texts are refused.
#include "manifest/key_files.h"

#include <gtest/gtest.h>

#include "fs/private_folder.h"
#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::makeKey;
using testing::problemOf;

// Runs the key file functions on real files in temporary folders. The tests write a pair and read
// it back, compare two pairs, try to write over an existing secret key, and feed a table of good
// and damaged texts to both readers. Failures are compared by problem name, and some messages are
// also searched for the path, since that is what tells a user which file to look at.
TEST(KeyPairFiles, WritesAPrivateSecretAndAPublicKeyThatBelongTogether) {
  ksntest::TempFolder folder;
  Result<KeyPairFiles> files = writeKeyPair(folder.path() + "/release");
  ASSERT_TRUE(files.ok()) << files.failure().message();
  EXPECT_EQ(files->secretPath, folder.path() + "/release.key");
  EXPECT_EQ(files->publicPath, folder.path() + "/release.pub");
  EXPECT_EQ(ksnfs::fileMode(files->secretPath), 0600);
  EXPECT_EQ(ksnfs::fileMode(files->publicPath), 0644);

  Result<SecretKey> secret = readSecretKeyFile(files->secretPath);
  Result<PublicKey> pub = readPublicKeyFile(files->publicPath);
  ASSERT_TRUE(secret.ok() && pub.ok());
  // The left side is derived from the seed in the .key file and the right side is read from the
  // .pub file, so equality shows that the two files belong together.
  EXPECT_EQ(secret->publicKey(), pub.value());
  EXPECT_EQ(keyIdOf(pub.value()), files->keyId);
  EXPECT_EQ(files->keyId.size(), 16u);
  EXPECT_EQ(files->keyId.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The files are one line of base64 each: 32 bytes are 44 characters.
  EXPECT_EQ(ksntest::readFile(files->secretPath).size(), 45u);
  EXPECT_EQ(ksntest::readFile(files->publicPath), publicKeyText(pub.value()));
}

TEST(KeyPairFiles, TwoKeyPairsDiffer) {
  ksntest::TempFolder folder;
  testing::TestKey a = makeKey(folder.path(), "a");
  testing::TestKey b = makeKey(folder.path(), "b");
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.secret.publicKey(), b.secret.publicKey());
}

TEST(KeyPairFiles, AnExistingSecretKeyIsNeverReplaced) {
  ksntest::TempFolder folder;
  std::string name = folder.path() + "/release";
  ASSERT_TRUE(writeKeyPair(name).ok());
  std::string secretBefore = ksntest::readFile(name + ".key");
  std::string publicBefore = ksntest::readFile(name + ".pub");

  // This call draws a new random seed before the file is refused, so an overwrite would show up as
  // changed bytes in the comparisons below.
  Result<KeyPairFiles> again = writeKeyPair(name);
  EXPECT_EQ(problemOf(again), problemName(Problem::kKeyExists));
  EXPECT_NE(again.failure().message().find(name + ".key"), std::string::npos);
  EXPECT_EQ(ksntest::readFile(name + ".key"), secretBefore);
  EXPECT_EQ(ksntest::readFile(name + ".pub"), publicBefore);

  // A dangling symlink in its place is refused too: O_EXCL does not follow it.
  std::string other = folder.path() + "/other";
  ASSERT_EQ(::symlink((folder.path() + "/nowhere").c_str(), (other + ".key").c_str()), 0);
  EXPECT_EQ(problemOf(writeKeyPair(other)), problemName(Problem::kKeyExists));
  // A mode of -1 means that no file is there: the key was not created through the link at its
  // target.
  EXPECT_EQ(ksnfs::fileMode(folder.path() + "/nowhere"), -1);
}

TEST(KeyPairFiles, RefusesKeyTextsThatAreNotOneKey) {
  ksntest::TempFolder folder;
  testing::TestKey key = makeKey(folder.path(), "k");
  std::string good = ksntest::readFile(key.publicPath);
  // The 44 characters without their line feed, so that the cases below can add line ends of their
  // own.
  std::string body = good.substr(0, good.size() - 1);
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The wrong sizes are valid base64, so only the decoded length gives them away. 33 bytes are
  // eleven full groups, 44 characters just like a real key, but without the "=" that marks 32
  // bytes. 64 bytes take 88 characters: 86 and two of padding.
  const Case cases[] = {
      {"as written", good, true},
      {"without a line end", body, true},
      {"with a CR LF", body + "\r\n", true},
      {"empty", "", false},
      {"a line end only", "\n", false},
      {"two line ends", body + "\n\n", false},
      {"a second line", good + good, false},
      {"a leading blank", " " + good, false},
      {"a character outside base64", "*" + body.substr(1) + "\n", false},
      {"its padding missing", body.substr(0, body.size() - 1) + "\n", false},
      {"31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n", false},
      {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", false},
      {"a signature's 64 bytes", std::string(86, 'A') + "==\n", false},
  };
  for (const Case& c : cases) {
    // Names the case in the output of a failed check, which would otherwise show only the shared
    // line.
    SCOPED_TRACE(c.what);
    std::string path = folder.path() + "/case.pub";
    ksntest::writeFile(path, c.text);
    Result<PublicKey> pub = readPublicKeyFile(path);
    EXPECT_EQ(pub.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(problemOf(pub), problemName(Problem::kKeyMalformed));
      EXPECT_NE(pub.failure().message().find(path), std::string::npos);
    }
    ksntest::writeFile(path, c.text);
    // The same text goes through the secret reader with the same result expected. Both kinds of
    // file hold 32 bytes in base64, so even the public key used here is accepted as a seed: the
    // format does not tell them apart.
    Result<SecretKey> secret = readSecretKeyFile(path);
    EXPECT_EQ(secret.ok(), c.accepted);
  }
  // A file that is not there is reported differently from one with bad contents, which is
  // kKeyMalformed.
  EXPECT_EQ(problemOf(readSecretKeyFile(folder.path() + "/missing.key")),
            problemName(Problem::kUnreadable));
}

}  // namespace
}  // namespace ksnmanifest
