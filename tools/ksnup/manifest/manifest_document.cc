// Writing and strictly reading the manifest document with nlohmann/json.
// A manifest is read by the parser's event interface, in one pass that
// builds the document and nothing else.
#include "manifest/manifest_document.h"

#include <algorithm>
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

// Turns a ManifestDocument into JSON text and back. Writing adds the fields in a fixed order and
// takes the files in the order of their map, so equal documents give equal bytes. Reading rules
// out broken JSON, repeated fields and anything but an object, then settles format and version,
// and only then looks at the other fields; the first fault ends it, so a caller never gets a
// half-filled document. claimedKeyId reads one field without these checks, so its answer is no
// more than a claim.
constexpr const char* kFormat = "ksnup-manifest";

// Upper-case digits are refused so that an id has one spelling and can be compared as plain text.
bool isKeyId(const std::string& text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Failure malformed(const std::string& file, const std::string& detail) {
  return fail(Problem::kMalformedDocument, file, detail);
}

// The first of `keys` (in byte order) that `known` lacks, or null.
const std::string* firstUnknown(const std::vector<std::string>& keys, std::initializer_list<const char*> known) {
  const std::string* first = nullptr;
  for (const std::string& key : keys) {
    bool found = false;
    for (const char* name : known) found = found || key == name;
    if (!found && (first == nullptr || key < *first)) first = &key;
  }
  return first;
}

// Reads a manifest in one pass of the parser's event interface, building
// only the document: a list of many thousand files never becomes a tree of
// values. The top object's fields and each file's are kept as they come,
// each file goes into the document once its object ends, and the checks
// run in the format's order: the top fields before the first file that is
// wanting. Every object's keys are watched for a repeat (the format has
// none); objects of a manifest have a handful of keys, so a short list per
// open object is searched.
class ManifestReader {
 public:
  explicit ManifestReader(const std::string& file) : file_(file) {}

  Result<ManifestDocument> read(std::string_view bytes);

  // The parser's events.
  bool null() { return value(Field{}); }
  bool boolean(bool) { return value(Field{}); }
  bool number_integer(Json::number_integer_t) { return value(Field{}); }
  bool number_unsigned(Json::number_unsigned_t number) { return value(Field{Field::kWhole, {}, number}); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(Field{}); }
  bool string(Json::string_t& text) { return value(Field{Field::kText, std::move(text), 0}); }
  bool binary(Json::binary_t&) { return value(Field{}); }
  bool start_object(std::size_t) { return enter(Frame::kObject); }
  bool start_array(std::size_t) { return enter(Frame::kArray); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(Json::string_t& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value as it came: a text, a whole number, the file list, or anything
  // else (kOther); a top field that never came is kAbsent, a file's kOther.
  struct Field {
    enum Kind { kOther, kText, kWhole, kList, kAbsent } kind = kOther;
    std::string text;
    std::uint64_t number = 0;
  };
  static Field absent() { return Field{Field::kAbsent, {}, 0}; }
  // An open object or list, and what it is to the format.
  struct Frame {
    enum Type { kObject, kArray };
    enum Role { kTop, kFiles, kFile, kOther } role;
    std::vector<std::string> keys;  // of an object, so far
  };
  struct FileFields {
    Field path, size, hash;
  };

  // What the value now given is the value of: a field of the top object or
  // of a file; null for anything else.
  Field* slot();
  bool value(Field field);
  bool enter(Frame::Type type);
  bool leave();
  void fileEnded(const std::vector<std::string>& keys);
  void fileFailed(Failure failure) {
    if (!fileFailure_) fileFailure_ = std::move(failure);
  }
  std::string where() const { return "files[" + std::to_string(fileIndex_) + "] "; }

  const std::string& file_;
  std::vector<Frame> open_;
  bool rootIsObject_ = false;
  std::string repeated_;  // the first key found twice in one object
  std::vector<std::string> topKeys_;
  Field format_ = absent(), version_ = absent(), keyId_ = absent(), name_ = absent(), sequence_ = absent(),
        expires_ = absent(), level_ = absent(), files_ = absent();
  FileFields fields_;  // of the file being read
  std::size_t fileIndex_ = 0;
  std::optional<Failure> fileFailure_;
  ManifestDocument document_;
};

Result<ManifestDocument> ManifestReader::read(std::string_view bytes) {
  if (!Json::sax_parse(bytes, this)) return malformed(file_, "is not valid JSON");
  if (!repeated_.empty()) return malformed(file_, "repeats the field \"" + repeated_ + "\"");
  if (!rootIsObject_) return malformed(file_, "is not a JSON object");
  if (format_.kind != Field::kText || format_.text != kFormat)
    return fail(Problem::kUnsupportedVersion, file_, "is not a ksnup manifest (\"format\")");
  if (version_.kind != Field::kWhole || version_.number != kManifestVersion)
    return fail(Problem::kUnsupportedVersion, file_,
                "has a format version other than " + std::to_string(kManifestVersion));
  if (const std::string* unknown = firstUnknown(
          topKeys_, {"format", "version", "keyId", "name", "sequence", "expires", "level", "files"}))
    return fail(Problem::kUnknownField, file_, "has an unknown field \"" + *unknown + "\"");
  if (keyId_.kind != Field::kText || !isKeyId(keyId_.text))
    return malformed(file_, "\"keyId\" is not a key id of 16 lower-case hex digits");
  document_.keyId = std::move(keyId_.text);
  if (name_.kind != Field::kAbsent) {
    if (name_.kind != Field::kText || !isPartName(name_.text))
      return malformed(file_, "\"name\" is not 1 to 64 letters, digits, \".\", \"-\" and \"_\"");
    document_.name = std::move(name_.text);
  }
  if (sequence_.kind != Field::kWhole || sequence_.number == 0)
    return malformed(file_, "\"sequence\" is not a whole number from 1 up");
  document_.sequence = sequence_.number;
  if (expires_.kind != Field::kWhole ||
      expires_.number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return malformed(file_, "\"expires\" is not a time in seconds since 1970");
  document_.expires = static_cast<std::int64_t>(expires_.number);
  if (level_.kind != Field::kAbsent) {
    if (level_.kind != Field::kText) return malformed(file_, "\"level\" is not a text");
    document_.level = std::move(level_.text);
  }
  if (files_.kind != Field::kList) return malformed(file_, "\"files\" is not a list");
  if (fileFailure_) return *fileFailure_;
  return std::move(document_);
}

bool ManifestReader::key(Json::string_t& name) {
  std::vector<std::string>& keys = open_.back().keys;
  if (repeated_.empty() && std::find(keys.begin(), keys.end(), name) != keys.end()) repeated_ = name;
  keys.push_back(std::move(name));
  return true;
}

ManifestReader::Field* ManifestReader::slot() {
  if (open_.empty()) return nullptr;
  const Frame& frame = open_.back();
  if (frame.role == Frame::kTop) {
    const std::string& key = frame.keys.back();
    for (auto [name, field] : {std::pair{"format", &format_}, {"version", &version_}, {"keyId", &keyId_},
                               {"name", &name_}, {"sequence", &sequence_}, {"expires", &expires_},
                               {"level", &level_}, {"files", &files_}})
      if (key == name) return field;
  } else if (frame.role == Frame::kFile) {
    const std::string& key = frame.keys.back();
    if (key == "path") return &fields_.path;
    if (key == "size") return &fields_.size;
    if (key == "blake2b256") return &fields_.hash;
  }
  return nullptr;
}

bool ManifestReader::value(Field field) {
  if (open_.empty()) return true;  // a root that is no object
  if (open_.back().role == Frame::kFiles) {
    fileFailed(malformed(file_, where() + "is not an object"));
    ++fileIndex_;
  } else if (Field* into = slot()) {
    *into = std::move(field);
  }
  return true;
}

bool ManifestReader::enter(Frame::Type type) {
  Frame::Role role = Frame::kOther;
  if (open_.empty()) {
    rootIsObject_ = type == Frame::kObject;
    if (rootIsObject_) role = Frame::kTop;
  } else if (open_.back().role == Frame::kFiles) {
    if (type == Frame::kObject) {
      role = Frame::kFile;
      fields_ = FileFields();
    } else {
      fileFailed(malformed(file_, where() + "is not an object"));
      ++fileIndex_;
    }
  } else if (Field* into = slot()) {
    const bool list = into == &files_ && type == Frame::kArray;
    *into = Field{list ? Field::kList : Field::kOther, {}, 0};
    if (list) role = Frame::kFiles;
  }
  open_.push_back({role, {}});
  return true;
}

bool ManifestReader::leave() {
  Frame frame = std::move(open_.back());
  open_.pop_back();
  if (frame.role == Frame::kTop) topKeys_ = std::move(frame.keys);
  if (frame.role == Frame::kFile) {
    fileEnded(frame.keys);
    ++fileIndex_;
  }
  return true;
}

// The checks of one file, in the format's order; the file goes into the
// document when it passes. Once one failed, the later ones are not read.
void ManifestReader::fileEnded(const std::vector<std::string>& keys) {
  if (fileFailure_) return;
  const std::string at = where();
  if (const std::string* unknown = firstUnknown(keys, {"path", "size", "blake2b256"}))
    return fileFailed(fail(Problem::kUnknownField, file_, at + "has an unknown field \"" + *unknown + "\""));
  if (fields_.path.kind != Field::kText) return fileFailed(malformed(file_, at + "has no \"path\" text"));
  const std::string& name = fields_.path.text;
  if (std::string problem = manifestPathProblem(name); !problem.empty())
    return fileFailed(fail(Problem::kBadPath, file_, at + "\"" + name + "\": " + problem));
  if (fields_.size.kind != Field::kWhole)
    return fileFailed(fail(Problem::kBadSize, file_, at + "\"" + name + "\": the size is not a whole number"));
  FileDigest digest;
  digest.size = fields_.size.number;
  if (fields_.hash.kind != Field::kText || !fromHex(fields_.hash.text, &digest.hash))
    return fileFailed(
        fail(Problem::kBadHash, file_, at + "\"" + name + "\": the hash is not 64 lower-case hex digits"));
  if (!document_.files.emplace(name, digest).second)
    fileFailed(fail(Problem::kDuplicatePath, file_, at + "\"" + name + "\" is listed twice"));
}

// Keeps the top object's fields and drops everything inside their values
// as it is parsed, so a list of many thousand files costs a scan, not a tree.
bool topFieldsOnly(int depth, Json::parse_event_t event, Json&) {
  return depth < 2 || event == Json::parse_event_t::key;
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
  Json root = Json::parse(bytes, topFieldsOnly, false);
  if (!root.is_object()) return {};
  auto it = root.find("keyId");
  return (it != root.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

Result<ManifestDocument> parseManifest(std::string_view bytes, const std::string& file) {
  return ManifestReader(file).read(bytes);
}

Result<std::uint64_t> manifestSequence(std::string_view bytes, const std::string& file) {
  Json root = Json::parse(bytes, topFieldsOnly, false);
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
  // gmtime_r fails when the year does not fit its field, and strftime gives 0 when the text does
  // not fit the buffer; both end in the plain number. 0 seconds gives "1970-01-01T00:00:00Z".
  if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace ksnmanifest
