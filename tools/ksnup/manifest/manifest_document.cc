// Writing and strictly reading the manifest document with nlohmann/json.
// Repeated keys are found by a pass of the parser's event interface, since
// the parsed value keeps only the last of them.
#include "manifest/manifest_document.h"

#include <ctime>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/source_tree.h"

namespace ksnmanifest {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kFormat = "ksnup-manifest";

bool isKeyId(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The first repeated key of any object in the text, found by a pass of the
// parser's event interface that builds nothing: the parsed value keeps only
// the last of repeated keys, and a callback on the value-building parse
// costs more than the parse itself on a list of many thousand files.
// Objects of a manifest have a handful of keys, so a short list per open
// object is searched.
struct RepeatedKeyWatch {
  std::vector<std::vector<std::string>> open;
  std::size_t depth = 0;
  std::string repeated;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (open.size() <= depth) open.emplace_back();
    open[depth++].clear();
    return true;
  }
  bool key(Json::string_t& name) {
    std::vector<std::string>& keys = open[depth - 1];
    for (const std::string& seen : keys)
      if (seen == name) {
        if (repeated.empty()) repeated = name;
        return true;
      }
    keys.push_back(name);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Fails with kUnknownField for a key of `object` that `known` lacks.
std::optional<Failure> unknownField(const Json& object, std::initializer_list<const char*> known,
                                    const std::string& where, const std::string& file) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const char* name : known) found = found || key == name;
    if (!found) return fail(Problem::kUnknownField, file, where + "has an unknown field \"" + key + "\"");
  }
  return std::nullopt;
}

Failure malformed(const std::string& file, const std::string& detail) {
  return fail(Problem::kMalformedDocument, file, detail);
}

}  // namespace

bool isPartName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_'))
      return false;
  return true;
}

Result<std::string> renderManifest(const ManifestDocument& document) {
  OrderedJson files = OrderedJson::array();
  for (const auto& [path, digest] : document.files)
    files.push_back({{"path", path}, {"size", digest.size}, {"blake2b256", toHex(digest.hash)}});
  OrderedJson root = {{"format", kFormat},
                      {"version", kManifestVersion},
                      {"keyId", document.keyId}};
  if (document.name) root["name"] = *document.name;
  root["sequence"] = document.sequence;
  root["expires"] = document.expires;
  if (document.level) root["level"] = *document.level;
  root["files"] = std::move(files);
  try {
    return root.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return fail(Problem::kBadPath, {}, "a text of the manifest is not valid UTF-8");
  }
}

std::string claimedKeyId(std::string_view bytes) {
  Json root = Json::parse(bytes, nullptr, false);
  if (!root.is_object()) return {};
  auto it = root.find("keyId");
  return (it != root.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Result<ManifestDocument> parseManifest(std::string_view bytes, const std::string& file) {
  RepeatedKeyWatch watch;
  if (!Json::sax_parse(bytes, &watch)) return malformed(file, "is not valid JSON");
  Json root = Json::parse(bytes, nullptr, false);
  if (root.is_discarded()) return malformed(file, "is not valid JSON");
  if (!watch.repeated.empty())
    return malformed(file, "repeats the field \"" + watch.repeated + "\"");
  if (!root.is_object()) return malformed(file, "is not a JSON object");

  auto format = root.find("format");
  auto version = root.find("version");
  if (format == root.end() || *format != kFormat)
    return fail(Problem::kUnsupportedVersion, file, "is not a ksnup manifest (\"format\")");
  if (version == root.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != kManifestVersion)
    return fail(Problem::kUnsupportedVersion, file,
                "has a format version other than " + std::to_string(kManifestVersion));
  if (auto unknown = unknownField(root, {"format", "version", "keyId", "name", "sequence", "expires", "level", "files"},
                                  "", file))
    return *unknown;

  ManifestDocument document;
  auto keyId = root.find("keyId");
  if (keyId == root.end() || !keyId->is_string() || !isKeyId(keyId->get<std::string>()))
    return malformed(file, "\"keyId\" is not a key id of 16 lower-case hex digits");
  document.keyId = keyId->get<std::string>();
  if (auto name = root.find("name"); name != root.end()) {
    if (!name->is_string() || !isPartName(name->get<std::string>()))
      return malformed(file, "\"name\" is not 1 to 64 letters, digits, \".\", \"-\" and \"_\"");
    document.name = name->get<std::string>();
  }
  auto sequence = root.find("sequence");
  if (sequence == root.end() || !sequence->is_number_unsigned() || sequence->get<std::uint64_t>() == 0)
    return malformed(file, "\"sequence\" is not a whole number from 1 up");
  document.sequence = sequence->get<std::uint64_t>();
  auto expires = root.find("expires");
  if (expires == root.end() || !expires->is_number_unsigned() ||
      expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return malformed(file, "\"expires\" is not a time in seconds since 1970");
  document.expires = static_cast<std::int64_t>(expires->get<std::uint64_t>());
  if (auto level = root.find("level"); level != root.end()) {
    if (!level->is_string()) return malformed(file, "\"level\" is not a text");
    document.level = level->get<std::string>();
  }

  auto files = root.find("files");
  if (files == root.end() || !files->is_array()) return malformed(file, "\"files\" is not a list");
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Json& entry = (*files)[i];
    std::string where = "files[" + std::to_string(i) + "] ";
    if (!entry.is_object()) return malformed(file, where + "is not an object");
    if (auto unknown = unknownField(entry, {"path", "size", "blake2b256"}, where, file)) return *unknown;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) return malformed(file, where + "has no \"path\" text");
    std::string name = path->get<std::string>();
    if (std::string problem = manifestPathProblem(name); !problem.empty())
      return fail(Problem::kBadPath, file, where + "\"" + name + "\": " + problem);
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_unsigned())
      return fail(Problem::kBadSize, file, where + "\"" + name + "\": the size is not a whole number");
    FileDigest digest;
    digest.size = size->get<std::uint64_t>();
    auto hash = entry.find("blake2b256");
    if (hash == entry.end() || !hash->is_string() || !fromHex(hash->get<std::string>(), &digest.hash))
      return fail(Problem::kBadHash, file,
                  where + "\"" + name + "\": the hash is not 64 lower-case hex digits");
    if (!document.files.emplace(name, digest).second)
      return fail(Problem::kDuplicatePath, file, where + "\"" + name + "\" is listed twice");
  }
  return document;
}

Result<std::uint64_t> manifestSequence(std::string_view bytes, const std::string& file) {
  // Everything inside the top object's values is dropped as it is parsed,
  // so a list of many thousand files costs a scan, not a tree.
  Json root = Json::parse(
      bytes, [](int depth, Json::parse_event_t event, Json&) { return depth < 2 || event == Json::parse_event_t::key; },
      false);
  if (root.is_discarded() || !root.is_object()) return malformed(file, "is not a JSON object");
  auto format = root.find("format");
  auto version = root.find("version");
  if (format == root.end() || *format != kFormat || version == root.end() || *version != kManifestVersion)
    return fail(Problem::kUnsupportedVersion, file, "is not a ksnup manifest of version 1");
  auto sequence = root.find("sequence");
  if (sequence == root.end() || !sequence->is_number_unsigned() || sequence->get<std::uint64_t>() == 0)
    return malformed(file, "\"sequence\" is not a whole number from 1 up");
  return sequence->get<std::uint64_t>();
}

std::string utcText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace ksnmanifest
