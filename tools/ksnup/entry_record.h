// Update entries as the ksnup tool sees them: opened by entry number through
// the C interface, read whole into an EntryRecord, and shown in the one JSON
// shape that list, show and export share:
//
//   {"number": 3, "description": "...", "source": "...", "target": "...",
//    "callback": "...", "options": {"fileDriven": true, "pkgDriven": false,
//    "subdirectory": false, "onePass": false, "backlevel": false},
//    "requireSignature": false, "signedName": null, "signaturesRequired": 1,
//    "freshnessHours": 0, "held": false, "removeDropped": false,
//    "packageFiles": ["a.pkg"], "lastUpdate": null}
//
// Texts are in the form of text_json.h. lastUpdate is null for an entry that
// was never updated, the seconds since 1970-01-01 UTC when the stored time is
// a plain decimal count, and the stored text otherwise.
#ifndef KSNUP_TOOLS_KSNUP_ENTRY_RECORD_H_
#define KSNUP_TOOLS_KSNUP_ENTRY_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "text_json.h"
#include "tool_context.h"

namespace ksnuptool {

// An open handle of the C interface, given back on every way out.
class EntryHandle {
 public:
  EntryHandle() = default;
  ~EntryHandle();
  EntryHandle(EntryHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
  EntryHandle& operator=(EntryHandle&& other) noexcept;
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;

  uint32_t* out() { return &handle_; }
  uint32_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  // After a successful ksnUP_DeleteEntry the library has given it back itself.
  void forget() { handle_ = 0; }

 private:
  uint32_t handle_ = 0;
};

// The five options: their bit, their option name and their JSON name.
struct OptionName {
  uint32_t bit;
  const char* option;  // "file-driven", as in --file-driven
  const char* json;    // "fileDriven"
};
extern const OptionName kOptionNames[5];

struct EntryRecord {
  uint32_t number = 0;
  std::string description, source, target, callback;
  uint32_t attributes = 0;
  bool requireSignature = false;  // an update checks the source's signed manifest first
  // The rest of the signed-source policy.
  std::string signedName;          // the name the manifest must bear; empty for any
  uint32_t signaturesRequired = 1; // distinct trusted keys, 1 to 9
  uint32_t freshnessHours = 0;     // the timestamp's greatest age; 0: none needed
  bool held = false;           // left alone by update --all and the timer
  bool removeDropped = false;  // an update removes the files the source dropped
  std::vector<std::string> packageFiles;
  std::string storedTime;  // as stored: "KSN_NEVER_UPDATED" or a count of seconds
  std::string timeText;    // for people, as PiUpEntry::getTimeText shows it

  bool operator==(const EntryRecord&) const = default;
};

// Opens entry `number`; UPRC_ENTRY_NOT_FOUND when it is not in use.
uint32_t openEntryByNumber(uint32_t number, EntryHandle* handle);
// Opens entry `number` or ends the run with "entry N: no such entry ...".
EntryHandle openEntryOrFail(const Tool& tool, uint32_t number);

// Reads every property of an open entry.
uint32_t readEntry(uint32_t handle, EntryRecord* record);
// Every entry in use, in number order; ends the run on a failed call.
std::vector<EntryRecord> readAllEntries(const Tool& tool);

// A text property through a getter of the C interface, whatever its length.
using TextGetter = uint32_t (*)(uint32_t, char*, uint32_t, uint32_t*);
uint32_t readText(TextGetter getter, uint32_t handle, std::string* text);

// "file-driven,one-pass", or "-" for none.
std::string optionNames(uint32_t attributes);

Json entryToJson(const EntryRecord& record);
Json lastUpdateToJson(const std::string& storedTime);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_ENTRY_RECORD_H_
