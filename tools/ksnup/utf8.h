// UTF-8 decoding for the tool's text handling: one strict decoder that the
// JSON form of texts and the terminal display share.
#ifndef KSNUP_TOOLS_KSNUP_UTF8_H_
#define KSNUP_TOOLS_KSNUP_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ksnuptool {

// Decodes the UTF-8 sequence that starts at text[i] (i < text.size()) into
// *codePoint and returns its length, or 0 when no well-formed sequence
// starts there (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t decodeUtf8(std::string_view text, std::size_t i, uint32_t* codePoint);

// True when the whole of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_UTF8_H_
