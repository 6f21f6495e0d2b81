// Stored texts in JSON. A stored text is a byte string (in the suite's narrow
// code page, often not UTF-8), while JSON holds Unicode only. So a text that
// is valid UTF-8 is a JSON string, and any other text is the object
// {"hex": "<two lower-case hex digits per byte>"}; both read back to the same
// bytes, and every JSON text written this way is valid UTF-8.
#ifndef KSNUP_TOOLS_KSNUP_TEXT_JSON_H_
#define KSNUP_TOOLS_KSNUP_TEXT_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ksnuptool {

using Json = nlohmann::ordered_json;

// The JSON value of a stored text.
Json textToJson(std::string_view text);

// The bytes of a JSON value written by textToJson. False, with `error` saying
// why, for anything else (another type, an object with other members, hex
// digits that are not pairs, a NUL, which no stored text can hold).
bool textFromJson(const Json& value, std::string* text, std::string* error);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_TEXT_JSON_H_
