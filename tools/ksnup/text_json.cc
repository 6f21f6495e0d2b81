// The byte-exact JSON form of stored texts (see text_json.h).
#include "text_json.h"

#include "utf8.h"

namespace ksnuptool {
namespace {

// Turns stored bytes into JSON and back. textToJson picks a string or a hex object by whether the
// bytes are valid UTF-8; textFromJson accepts both forms, setting `text` only on success and
// `error` only on failure.
constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Json textToJson(std::string_view text) {
  if (isValidUtf8(text)) return Json(std::string(text));
  std::string hex;
  hex.reserve(text.size() * 2);
  // Unsigned, so that bytes from 0x80 up cannot give a negative index; 0x83 becomes '8' then '3'.
  for (unsigned char c : text) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0x0F];
  }
  return Json{{"hex", hex}};
}

bool textFromJson(const Json& value, std::string* text, std::string* error) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.find('\0') != std::string::npos) {
      *error = "a text cannot hold a NUL character";
      return false;
    }
    *text = s;
    return true;
  }
  // The order matters: indexing a const object requires the member to exist, so contains comes
  // before value["hex"].
  if (!value.is_object() || value.size() != 1 || !value.contains("hex") || !value["hex"].is_string()) {
    *error = "must be a string or {\"hex\": \"...\"}";
    return false;
  }
  const std::string& hex = value["hex"].get_ref<const std::string&>();
  if (hex.size() % 2 != 0) {
    *error = "\"hex\" needs two digits per byte";
    return false;
  }
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]), low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      *error = "\"hex\" holds a character that is not a hex digit";
      return false;
    }
    if (high == 0 && low == 0) {
      *error = "a text cannot hold a NUL byte";
      return false;
    }
    // "8A" gives 8 * 16 + 10 = 138, the byte 0x8a.
    bytes += static_cast<char>(high * 16 + low);
  }
  *text = std::move(bytes);
  return true;
}

}  // namespace ksnuptool
