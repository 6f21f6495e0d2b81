// Reading and checking the import document (see import_document.h). Each
// check names the place of its value as a path from the top of the document.
#include "import_document.h"

#include <set>
#include <utility>

#include "ksnup/ksnup.h"
#include "entry_record.h"
#include "manifest/manifest_document.h"

namespace ksnuptool {
namespace {

// A fault found while checking: the place and what is wrong there.
struct Fault {
  std::string message;
};

// Leaves the check from any depth in one step. Only parseImportDocument catches a Fault, so the
// checks that call this must run inside its second try block.
[[noreturn]] void fault(const std::string& place, const std::string& what) {
  throw Fault{place + ": " + what};
}

// Refuses a misspelt field instead of silently dropping it. An empty `place` stands for the top of
// the document, so the message there is "colour: unknown field", and inside an entry
// "entries[0].colour: unknown field".
void onlyKnownFields(const Json& object, const std::string& place,
                     std::initializer_list<const char*> known) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) fault(place.empty() ? key : place + "." + key, "unknown field");
  }
}

std::string readText(const Json& value, const std::string& place) {
  std::string text, error;
  if (!textFromJson(value, &text, &error)) fault(place, error);
  // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice. A
  // text of exactly the limit passes.
  if (text.size() > UPRC_MAX_TEXT_LENGTH)
    fault(place, "the text is " + std::to_string(text.size()) + " bytes long; at most " +
                     std::to_string(UPRC_MAX_TEXT_LENGTH) + " fit");
  return text;
}

// Builds one entry from its JSON object. A field that is absent leaves its member as DesiredEntry
// sets it up. Each type is checked before get<>(), because a mismatch there would throw a JSON
// exception, which parseImportDocument does not catch around this step.
DesiredEntry readEntry(const Json& value, const std::string& place) {
  if (!value.is_object()) fault(place, "must be an object");
  onlyKnownFields(value, place,
                  {"number", "description", "source", "target", "callback", "options",
                   "requireSignature", "signedName", "signaturesRequired", "freshnessHours", "held",
                   "removeDropped", "packageFiles", "lastUpdate"});
  DesiredEntry entry;
  // Must come before the two reads below: operator[] on a const JSON object may not be used with a
  // key that is not there.
  for (const char* required : {"source", "target"})
    if (!value.contains(required)) fault(place + "." + required, "missing (it names the entry)");
  entry.source = readText(value["source"], place + ".source");
  entry.target = readText(value["target"], place + ".target");
  if (value.contains("description"))
    entry.description = readText(value["description"], place + ".description");
  if (value.contains("callback")) entry.callback = readText(value["callback"], place + ".callback");
  // The number is checked but not stored in the entry; source and target are what identify it.
  if (value.contains("number")) {
    const Json& number = value["number"];
    if (!number.is_number_integer() || number.get<int64_t>() < 1 || number.get<int64_t>() > 99)
      fault(place + ".number", "must be an entry number from 1 to 99");
  }
  // Also checked without being stored: null, an integer or a text that readText accepts will do.
  if (value.contains("lastUpdate")) {
    const Json& time = value["lastUpdate"];
    if (!time.is_null() && !time.is_number_integer()) readText(time, place + ".lastUpdate");
  }
  if (value.contains("options")) {
    const Json& options = value["options"];
    const std::string here = place + ".options";
    if (!options.is_object()) fault(here, "must be an object");
    for (const auto& [key, flag] : options.items()) {
      int index = -1;
      // The position of a name in kOptionNames is also its index in entry.options, so the two must
      // keep the same order.
      for (int i = 0; i < 5; ++i)
        if (key == kOptionNames[i].json) index = i;
      if (index < 0) fault(here + "." + key, "unknown option");
      if (!flag.is_boolean()) fault(here + "." + key, "must be true or false");
      entry.options[index] = flag.get<bool>();
    }
  }
  if (value.contains("requireSignature")) {
    if (!value["requireSignature"].is_boolean())
      fault(place + ".requireSignature", "must be true or false");
    entry.requireSignature = value["requireSignature"].get<bool>();
  }
  if (value.contains("signedName")) {
    const Json& name = value["signedName"];
    if (!name.is_null() && (!name.is_string() || !ksnmanifest::isPartName(name.get<std::string>())))
      fault(place + ".signedName", "must be null or 1 to 64 letters, digits, \".\", \"-\" and \"_\"");
    // An explicit null stores an empty name, while leaving the field out does not touch the
    // member.
    entry.signedName = name.is_null() ? std::string() : name.get<std::string>();
  }
  // Each row gives a field, the member it fills and its lowest and highest value, both included.
  // The first row spells out std::tuple so that the type of the braced second row is known.
  for (auto [name, number, low, high] :
       {std::tuple{"signaturesRequired", &entry.signaturesRequired, 1u, 9u},
        {"freshnessHours", &entry.freshnessHours, 0u, 8760u}}) {
    if (!value.contains(name)) continue;
    const Json& given = value[name];
    // The range is checked on 64 bits before the value is narrowed: 4294967297 would become 1 as a
    // uint32_t, but is refused here. Negative numbers and fractions such as 2.0 are not unsigned
    // integers and fail first.
    if (!given.is_number_unsigned() || given.get<uint64_t>() < low || given.get<uint64_t>() > high)
      fault(place + "." + name, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    *number = static_cast<uint32_t>(given.get<uint64_t>());
  }
  for (auto [name, flag] : {std::pair{"held", &entry.held}, {"removeDropped", &entry.removeDropped}}) {
    if (!value.contains(name)) continue;
    if (!value[name].is_boolean()) fault(place + "." + name, "must be true or false");
    *flag = value[name].get<bool>();
  }
  if (value.contains("packageFiles")) {
    const Json& list = value["packageFiles"];
    const std::string here = place + ".packageFiles";
    if (!list.is_array()) fault(here, "must be an array");
    // Checked before the loop, so an overlong list is refused without reading its names.
    if (list.size() > 99) fault(here, "holds " + std::to_string(list.size()) + " names; at most 99 fit");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i)
      names.push_back(readText(list[i], here + "[" + std::to_string(i) + "]"));
    // Assigned even when the array is empty, so an empty list is passed on as given.
    entry.packageFiles = std::move(names);
  }
  return entry;
}

// Checks the format and version before the entries, so a document of another kind is refused for
// that reason and not for some detail of an entry. The first fault ends the reading.
void readDocument(const Json& document, ImportDocument* out) {
  if (!document.is_object()) fault("the document", "must be an object");
  onlyKnownFields(document, "", {"format", "version", "entries"});
  // A value that is not a string compares unequal to the name, so it needs no type check of its
  // own.
  if (!document.contains("format") || document["format"] != kDocumentFormat)
    fault("format", std::string("must be \"") + kDocumentFormat + "\"");
  if (!document.contains("version") || !document["version"].is_number_integer() ||
      document["version"].get<int64_t>() != kDocumentVersion)
    fault("version", "must be " + std::to_string(kDocumentVersion) + " (the version this ksnup reads)");
  if (!document.contains("entries") || !document["entries"].is_array())
    fault("entries", "must be an array");
  const Json& entries = document["entries"];
  // Keeps source and target as a pair, not joined, so "a" with "bc" and "ab" with "c" stay
  // different entries.
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string place = "entries[" + std::to_string(i) + "]";
    DesiredEntry entry = readEntry(entries[i], place);
    // Has to run before the move below, which empties the entry's strings. The texts are compared
    // byte by byte, so two spellings of one folder count as different.
    if (!seen.insert({entry.source, entry.target}).second)
      fault(place, "a second entry with the same source and target");
    out->entries.push_back(std::move(entry));
  }
}

}  // namespace

// Works in two steps, each with its own kind of exception: parsing the JSON, then checking its
// content. On failure `*error` is set and `*document` keeps what it held.
bool parseImportDocument(const std::string& text, ImportDocument* document, std::string* error) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
    std::string what = e.what();
    const std::size_t tag = what.find("] ");
    *error = "malformed JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
    return false;
  }
  try {
    ImportDocument checked;
    readDocument(parsed, &checked);
    *document = std::move(checked);
    return true;
  } catch (const Fault& f) {
    *error = f.message;
    return false;
  }
}

// Writes the same format and version constants that readDocument compares with. The entries are
// put in as given, without a check. Each inner pair starts with a string, which is why the braces
// make a JSON object and not an array.
Json exportDocument(const Json& entries) {
  return Json{{"format", kDocumentFormat}, {"version", kDocumentVersion}, {"entries", entries}};
}

}  // namespace ksnuptool
