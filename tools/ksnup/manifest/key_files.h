// Ed25519 key pairs and their files.
//
// NAME.pub holds the 32-byte public key and NAME.key the 32-byte secret seed
// (the private key of RFC 8032), each as one line of standard base64 with
// padding, so another Ed25519 tool can read them. A key's id is the first 8
// bytes of the BLAKE2b-256 hash of its public key as 16 lower-case hex
// digits: short enough to type, and what the manifest and the trust store
// name a key by.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_KEY_FILES_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_KEY_FILES_H_

#include <sodium.h>

#include <array>
#include <cstddef>
#include <string>

#include "manifest/manifest_problem.h"

namespace ksnmanifest {

struct PublicKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> bytes{};
  bool operator==(const PublicKey&) const = default;
};

// The expanded secret key that signing needs; wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;

  // The key pair of a 32-byte seed.
  static SecretKey fromSeed(const unsigned char* seed);
  const unsigned char* signingBytes() const { return expanded_.data(); }
  const PublicKey& publicKey() const { return public_; }

 private:
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded_{};
  PublicKey public_;
};

// The largest key file read: a key is one line of 44 characters.
inline constexpr std::size_t kLongestKeyFile = 4096;

std::string keyIdOf(const PublicKey& key);

// The text of a public key file: its base64 and a line feed.
std::string publicKeyText(const PublicKey& key);

// Reads the text of a key file: base64 of exactly `size` bytes, with at most
// one line end after it. `file` names the source in the failure.
Result<PublicKey> parsePublicKey(const std::string& text, const std::string& file);
Result<PublicKey> readPublicKeyFile(const std::string& path);
Result<SecretKey> readSecretKeyFile(const std::string& path);

struct KeyPairFiles {
  std::string secretPath;  // NAME.key
  std::string publicPath;  // NAME.pub
  std::string keyId;
};

// Makes a new key pair and writes NAME.key (mode 0600, only when it is not
// there yet: an existing one fails with kKeyExists and nothing is written)
// and NAME.pub (mode 0644). `name` may hold a folder: "keys/release".
Result<KeyPairFiles> writeKeyPair(const std::string& name);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_KEY_FILES_H_
