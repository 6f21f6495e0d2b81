// Base64 lines, the text form of key and signature files: standard base64
// with padding (libsodium's original variant), one line, at most one line
// end after it.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_BASE64_TEXT_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_BASE64_TEXT_H_

#include <cstddef>
#include <string>

namespace ksnmanifest {

// The base64 of `size` bytes and a line feed.
std::string base64Line(const unsigned char* bytes, std::size_t size);

// Decodes a line of base64 of exactly `size` bytes into `out`; false for
// anything else (other lengths, stray characters, text after the line end).
bool decodeBase64Line(const std::string& text, unsigned char* out, std::size_t size);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_BASE64_TEXT_H_
