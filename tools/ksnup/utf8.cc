// The strict UTF-8 decoder (see utf8.h).
#include "utf8.h"

namespace ksnuptool {

// Decodes one sequence in a single pass: the lead byte gives the length and smallest legal value,
// each following byte adds six bits, and the result is checked last; isValidUtf8 steps through a
// text with it.
std::size_t decodeUtf8(std::string_view text, std::size_t i, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  std::size_t length;
  uint32_t value, minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // The bytes E2 82 AC give 0x20AC, which passes; C0 80 gives 0, below the two-byte minimum of
  // 0x80, and is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

bool isValidUtf8(std::string_view text) {
  uint32_t ignored = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decodeUtf8(text, i, &ignored);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace ksnuptool
