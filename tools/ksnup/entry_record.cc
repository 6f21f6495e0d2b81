// Opening and reading update entries by number through the C interface (see
// entry_record.h).
//
// The C interface opens entries by position (ksnUP_GetEntryHandle) and tells
// a handle's number (ksnUP_GetEntryNumber). Positions count the entries in
// use in number order, so the number at a position grows with the position,
// and entry N is found by a binary search over positions 1 to N.
#include "entry_record.h"
#include "manifest/manifest_document.h"

#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnuptool {

const OptionName kOptionNames[5] = {
    {UPATTR_FILE_DRIVEN, "file-driven", "fileDriven"},
    {UPATTR_PKG_DRIVEN, "pkg-driven", "pkgDriven"},
    {UPATTR_SUB_DIRECTORY, "subdirectory", "subdirectory"},
    {UPATTR_ONE_PASS, "one-pass", "onePass"},
    {UPATTR_BACKLEVEL, "backlevel", "backlevel"},
};

EntryHandle::~EntryHandle() {
  if (handle_ != 0) ksnUP_FreeEntryHandle(handle_);
}

EntryHandle& EntryHandle::operator=(EntryHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != 0) ksnUP_FreeEntryHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

namespace {

// Opens the entry at `position` and tells its number (0: no entry there).
uint32_t openAt(uint32_t position, EntryHandle* handle, uint32_t* number) {
  EntryHandle opened;
  *number = 0;
  uint32_t code = ksnUP_GetEntryHandle(position, opened.out());
  if (code == UPRC_ENTRY_NOT_FOUND) return UPRC_OK;
  if (code != UPRC_OK) return code;
  if ((code = ksnUP_GetEntryNumber(opened.get(), number)) != UPRC_OK) return code;
  *handle = std::move(opened);
  return UPRC_OK;
}

}  // namespace

uint32_t openEntryByNumber(uint32_t number, EntryHandle* handle) {
  // The entry of number N, if in use, is at a position from 1 to N.
  uint32_t low = 1, high = number;
  while (low <= high) {
    const uint32_t middle = low + (high - low) / 2;
    EntryHandle candidate;
    uint32_t found = 0;
    if (uint32_t code = openAt(middle, &candidate, &found)) return code;
    if (found == number) {
      *handle = std::move(candidate);
      return UPRC_OK;
    }
    if (found == 0 || found > number)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return UPRC_ENTRY_NOT_FOUND;
}

EntryHandle openEntryOrFail(const Tool& tool, uint32_t number) {
  EntryHandle handle;
  if (uint32_t code = openEntryByNumber(number, &handle))
    tool.fail("entry " + std::to_string(number), code);
  return handle;
}

namespace {

// A text by the output-buffer rule, whatever its length: `get(buffer, length,
// required)` is asked once more with the length it asked for.
template <class Get>
uint32_t readWhole(Get get, std::string* text) {
  std::string value(UPRC_MAX_TEXT_LENGTH + 1, '\0');
  uint32_t required = 0;
  uint32_t code = get(value.data(), static_cast<uint32_t>(value.size()), &required);
  if (code == UPRC_BUFFER_OVERFLOW) {
    // Stored by another program past the limit: read it whole all the same.
    value.assign(required, '\0');
    code = get(value.data(), required, &required);
  }
  if (code != UPRC_OK) return code;
  value.resize(required > 0 ? required - 1 : 0);
  *text = std::move(value);
  return UPRC_OK;
}

}  // namespace

uint32_t readText(TextGetter getter, uint32_t handle, std::string* text) {
  return readWhole([&](char* buffer, uint32_t length, uint32_t* required) {
    return getter(handle, buffer, length, required);
  }, text);
}

uint32_t readEntry(uint32_t handle, EntryRecord* record) {
  EntryRecord r;
  uint32_t code = ksnUP_GetEntryNumber(handle, &r.number);
  if (code == UPRC_OK) code = readText(ksnUP_GetDescription, handle, &r.description);
  if (code == UPRC_OK) code = readText(ksnUP_GetSourcePath, handle, &r.source);
  if (code == UPRC_OK) code = readText(ksnUP_GetTargetPath, handle, &r.target);
  if (code == UPRC_OK) code = readText(ksnUP_GetCallbackDLL, handle, &r.callback);
  if (code == UPRC_OK) code = ksnUP_GetEntryAttributes(handle, &r.attributes);
  uint32_t required = 0;
  if (code == UPRC_OK) code = ksnUP_GetRequireSignature(handle, &required);
  r.requireSignature = required != 0;
  if (code == UPRC_OK) code = readText(ksnUP_GetSignedName, handle, &r.signedName);
  if (code == UPRC_OK) code = ksnUP_GetSignaturesRequired(handle, &r.signaturesRequired);
  if (code == UPRC_OK) code = ksnUP_GetFreshnessHours(handle, &r.freshnessHours);
  uint32_t held = 0, removeDropped = 0;
  if (code == UPRC_OK) code = ksnUP_GetHeld(handle, &held);
  if (code == UPRC_OK) code = ksnUP_GetRemoveDropped(handle, &removeDropped);
  r.held = held != 0;
  r.removeDropped = removeDropped != 0;
  for (uint32_t index = 1; code == UPRC_OK; ++index) {
    std::string name;
    code = readWhole([&](char* buffer, uint32_t length, uint32_t* required) {
      return ksnUP_GetPackageFile(handle, index, buffer, length, required);
    }, &name);
    if (code == UPRC_PACKAGE_NOT_FOUND) {
      code = UPRC_OK;
      break;
    }
    if (code == UPRC_OK) r.packageFiles.push_back(std::move(name));
  }
  if (code != UPRC_OK) return code;
  // The last update time has no C function: the entry class of the public
  // C++ interface reads it and gives its display text.
  PiUpEntry entry;
  r.storedTime = entry.readTime(static_cast<int32_t>(r.number)).text;
  entry.setTime(ConfigString(r.storedTime));
  r.timeText = entry.getTimeText();
  // The tool shows every time in one form, ISO 8601 in UTC; "Never updated"
  // and a time the store holds in another form stay as the library says them.
  bool digits = !r.storedTime.empty() && r.storedTime.size() <= 18;
  for (char c : r.storedTime) digits = digits && c >= '0' && c <= '9';
  if (digits) r.timeText = ksnmanifest::utcText(std::stoll(r.storedTime));
  *record = std::move(r);
  return UPRC_OK;
}

std::vector<EntryRecord> readAllEntries(const Tool& tool) {
  std::vector<EntryRecord> records;
  for (uint32_t position = 1; position <= 99; ++position) {
    EntryHandle handle;
    uint32_t code = ksnUP_GetEntryHandle(position, handle.out());
    if (code == UPRC_ENTRY_NOT_FOUND) break;
    if (code != UPRC_OK) tool.fail("list", code);
    EntryRecord record;
    if ((code = readEntry(handle.get(), &record)) != UPRC_OK) tool.fail("list", code);
    records.push_back(std::move(record));
  }
  return records;
}

std::string optionNames(uint32_t attributes) {
  std::string names;
  for (const OptionName& o : kOptionNames)
    if (attributes & o.bit) names += (names.empty() ? "" : ",") + std::string(o.option);
  return names.empty() ? "-" : names;
}

Json lastUpdateToJson(const std::string& storedTime) {
  if (storedTime == neverUpdatedText.text) return nullptr;
  bool digits = !storedTime.empty() && storedTime.size() <= 18;
  for (char c : storedTime) digits = digits && c >= '0' && c <= '9';
  if (digits) return std::stoll(storedTime);
  return textToJson(storedTime);
}

Json entryToJson(const EntryRecord& record) {
  Json options = Json::object();
  for (const OptionName& o : kOptionNames) options[o.json] = (record.attributes & o.bit) != 0;
  Json packages = Json::array();
  for (const std::string& p : record.packageFiles) packages.push_back(textToJson(p));
  return Json{{"number", record.number},
              {"description", textToJson(record.description)},
              {"source", textToJson(record.source)},
              {"target", textToJson(record.target)},
              {"callback", textToJson(record.callback)},
              {"options", options},
              {"requireSignature", record.requireSignature},
              {"signedName", record.signedName.empty() ? Json(nullptr) : textToJson(record.signedName)},
              {"signaturesRequired", record.signaturesRequired},
              {"freshnessHours", record.freshnessHours},
              {"held", record.held},
              {"removeDropped", record.removeDropped},
              {"packageFiles", packages},
              {"lastUpdate", lastUpdateToJson(record.storedTime)}};
}

}  // namespace ksnuptool
