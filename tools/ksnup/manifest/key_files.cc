// Key files, with libsodium for the keys and the base64.
#include "manifest/key_files.h"

#include "manifest/base64_text.h"
#include "manifest/content_hash.h"
#include "fs/durable_file.h"
#include "fs/whole_file.h"

namespace ksnmanifest {

// Turns Ed25519 key pairs into one-line base64 files and back. Only the 32-byte seed of a secret
// key goes to disk: writeKeyPair draws it at random, and both it and readSecretKeyFile pass it to
// fromSeed, which derives the expanded key and the public key again. The public half is stored on
// its own, so it can be read without the secret. The expanded key is wiped here, with
// sodium_memzero because a plain memset before the end of an object's life may be optimized away.
SecretKey::~SecretKey() { sodium_memzero(expanded_.data(), expanded_.size()); }

// `seed` must point to crypto_sign_SEEDBYTES readable bytes, as no length is passed. The same seed
// gives the same pair, which is why a key file needs nothing else.
SecretKey SecretKey::fromSeed(const unsigned char* seed) {
  SecretKey key;
  crypto_sign_seed_keypair(key.public_.bytes.data(), key.expanded_.data(), seed);
  return key;
}

std::string keyIdOf(const PublicKey& key) {
  ContentHasher hasher;
  hasher.update(key.bytes.data(), key.bytes.size());
  return toHex(hasher.finish().hash).substr(0, 16);
}

std::string publicKeyText(const PublicKey& key) {
  return base64Line(key.bytes.data(), key.bytes.size());
}

Result<PublicKey> parsePublicKey(const std::string& text, const std::string& file) {
  sodiumReady();
  PublicKey key;
  // The decoder is given the exact size wanted: 32 bytes are ten groups of three and two left
  // over, so 44 characters with one "=".
  if (!decodeBase64Line(text, key.bytes.data(), key.bytes.size()))
    return fail(Problem::kKeyMalformed, file,
                "does not hold one public key (one line of base64 of 32 bytes)");
  return key;
}

Result<PublicKey> readPublicKeyFile(const std::string& path) {
  Result<std::string> text = ksnfs::readWholeFile(path, kLongestKeyFile, Problem::kUnreadable);
  if (!text) return text.failure();
  return parsePublicKey(text.value(), path);
}

Result<SecretKey> readSecretKeyFile(const std::string& path) {
  if (!sodiumReady()) return fail(Problem::kUnreadable, path, "the cryptography library cannot start");
  Result<std::string> text = ksnfs::readWholeFile(path, kLongestKeyFile, Problem::kUnreadable);
  if (!text) return text.failure();
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  // The outcome is kept rather than tested at once, so that the text is wiped whether or not it
  // decoded.
  bool good = decodeBase64Line(text.value(), seed.data(), seed.size());
  sodium_memzero(text.value().data(), text.value().size());
  if (!good)
    return fail(Problem::kKeyMalformed, path,
                "does not hold one secret key (one line of base64 of 32 bytes)");
  SecretKey key = SecretKey::fromSeed(seed.data());
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<KeyPairFiles> writeKeyPair(const std::string& name) {
  // The endings are appended, not substituted: "release.v2" gives "release.v2.key".
  KeyPairFiles files{name + ".key", name + ".pub", {}};
  if (!sodiumReady())
    return fail(Problem::kWriteFailed, files.secretPath, "the cryptography library cannot start");
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = SecretKey::fromSeed(seed.data());
  std::string secretText = base64Line(seed.data(), seed.size());
  sodium_memzero(seed.data(), seed.size());
  // The secret goes first because its creation can be refused: with an existing key, the call ends
  // before the public file is touched. The status is tested only after the text is wiped.
  Status secret = ksnfs::createExclusively(files.secretPath, secretText, 0600, Problem::kKeyExists);
  sodium_memzero(secretText.data(), secretText.size());
  if (!secret) return secret.failure();
  Status pub = ksnfs::writeFileAtomically(files.publicPath, publicKeyText(key.publicKey()), 0644);
  if (!pub) {
    // A secret key without its public half is of no use: leave neither.
    (void)ksnfs::removeFileDurably(files.secretPath);
    // The caller learns why the public file failed, not how the removal went.
    return pub.failure();
  }
  files.keyId = keyIdOf(key.publicKey());
  return files;
}

}  // namespace ksnmanifest
