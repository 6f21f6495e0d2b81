// Base64 lines through libsodium's encoder and decoder.
#include "manifest/base64_text.h"

#include <sodium.h>

#include "manifest/content_hash.h"

namespace ksnmanifest {
namespace {

// Encoding and decoding share this variant, so what base64Line writes decodeBase64Line accepts.
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

}  // namespace

std::string base64Line(const unsigned char* bytes, std::size_t size) {
  sodiumReady();
  // The encoded length counts the terminating NUL: 32 bytes give 44 characters and a text of 45.
  std::string text(sodium_base64_encoded_len(size, kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, kVariant);
  text.back() = '\n';  // in place of the encoder's terminating NUL
  return text;
}

bool decodeBase64Line(const std::string& text, unsigned char* out, std::size_t size) {
  sodiumReady();
  std::size_t body = text.size();
  if (text.ends_with("\r\n")) body -= 2;
  else if (text.ends_with("\n")) body -= 1;
  if (body == 0) return false;
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoder can succeed yet stop at a stray character, so the end position must be checked as
  // well as the length.
  return sodium_base642bin(out, size, text.data(), body, nullptr, &length, &end, kVariant) == 0 &&
         end == text.data() + body && length == size;
}

}  // namespace ksnmanifest
