// Writing and strictly reading the timestamp document with nlohmann/json.
#include "manifest/timestamp_document.h"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace ksnmanifest {
namespace {

using Json = nlohmann::json;
// The writer and the reader share these two constants, so a change here makes the reader refuse
// documents written before it.
constexpr const char* kFormat = "ksnup-timestamp";
constexpr std::uint64_t kVersion = 1;

// Whether some object of the text repeats a key: the parsed value would
// keep only the last of them.
struct RepeatWatch {
  // One set of seen keys for each object still open, innermost last. {"a":{"x":1},"b":{"x":2}} is
  // therefore no repeat, while {"x":1,"x":2} sets the flag at the second "x".
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty() &&
        !open.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    // Returning false would make the parser drop the value, so a repeat is only noted here and
    // refused after the parse.
    return true;
  }
};

// Accepts whole numbers from 0 to 9223372036854775807, the largest the signed fields can hold, so
// the casts in parseTimestamp cannot overflow. Negative numbers and fractions are not stored as
// unsigned and fail the first test.
bool isTime(const Json& value) {
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// ordered_json keeps the fields in the order given here, where plain Json would sort them by key.
// The closing newline is part of the bytes that get signed.
std::string renderTimestamp(const TimestampDocument& document) {
  nlohmann::ordered_json root = {{"format", kFormat},          {"version", kVersion},
                                 {"keyId", document.keyId},    {"manifest", toHex(document.manifest)},
                                 {"sequence", document.sequence}, {"made", document.made},
                                 {"expires", document.expires}};
  return root.dump(2) + "\n";
}

Result<TimestampDocument> parseTimestamp(std::string_view bytes, const std::string& file) {
  RepeatWatch watch;
  // std::ref is needed because the parser takes its callback by value: a copy would record the
  // repeat and leave watch.repeated false. The last argument turns a syntax error into a discarded
  // value instead of an exception.
  Json root = Json::parse(bytes, std::ref(watch), false);
  auto malformed = [&](const std::string& detail) {
    return fail(Problem::kMalformedDocument, file, detail);
  };
  // This must come before the lookups below, since value() throws on anything but an object.
  if (root.is_discarded() || !root.is_object()) return malformed("is not a JSON object");
  if (watch.repeated) return malformed("repeats a field");
  // Checked before the field names, so a document of another version is reported as such and not
  // as having an unknown field. A missing field reads as null, which equals neither constant.
  if (root.value("format", Json()) != kFormat || root.value("version", Json()) != kVersion)
    return fail(Problem::kUnsupportedVersion, file, "is not a ksnup timestamp of version 1");
  static const std::set<std::string> known = {"format", "version", "keyId", "manifest",
                                              "sequence", "made", "expires"};
  for (const auto& [key, value] : root.items())
    if (!known.contains(key)) return fail(Problem::kUnknownField, file, "has an unknown field \"" + key + "\"");
  TimestampDocument document;
  // A missing field becomes null here and fails the type test below, so absent and mistyped fields
  // take the same way out. The same holds for the fields that follow.
  const Json keyId = root.value("keyId", Json());
  if (!keyId.is_string() || keyId.get<std::string>().size() != 16)
    return malformed("\"keyId\" is not a key id");
  document.keyId = keyId.get<std::string>();
  const Json manifest = root.value("manifest", Json());
  if (!manifest.is_string() || !fromHex(manifest.get<std::string>(), &document.manifest))
    return malformed("\"manifest\" is not 64 lower-case hex digits");
  const Json sequence = root.value("sequence", Json());
  // Zero is refused, so the default sequence of a TimestampDocument never comes out of a
  // successful read.
  if (!sequence.is_number_unsigned() || sequence.get<std::uint64_t>() == 0)
    return malformed("\"sequence\" is not a whole number from 1 up");
  document.sequence = sequence.get<std::uint64_t>();
  const Json made = root.value("made", Json());
  const Json expires = root.value("expires", Json());
  if (!isTime(made) || !isTime(expires)) return malformed("\"made\" or \"expires\" is not a time in seconds since 1970");
  document.made = static_cast<std::int64_t>(made.get<std::uint64_t>());
  document.expires = static_cast<std::int64_t>(expires.get<std::uint64_t>());
  return document;
}

}  // namespace ksnmanifest
