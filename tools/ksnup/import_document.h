// The document that `ksnup export` writes and `ksnup import` reads:
//
//   {"format": "ksnup-entries", "version": 1, "entries": [ENTRY, ...]}
//
// An ENTRY has the shape of entry_record.h. On import, "source" and "target"
// are required and name the entry; every other field may be left out, and
// then the entry keeps what it has (a new entry starts from the library's
// defaults). "number" and "lastUpdate" are information only and never set.
// Every field is checked before anything is written: an unknown field, a
// value of the wrong type, a text over 256 bytes, more than 99 package files
// or two entries with the same source and target refuse the whole document,
// naming the first fault and its place ("entries[2].options.onePass").
#ifndef KSNUP_TOOLS_KSNUP_IMPORT_DOCUMENT_H_
#define KSNUP_TOOLS_KSNUP_IMPORT_DOCUMENT_H_

#include <optional>
#include <string>
#include <vector>

#include "text_json.h"

namespace ksnuptool {

inline constexpr const char* kDocumentFormat = "ksnup-entries";
inline constexpr int kDocumentVersion = 1;

struct DesiredEntry {
  std::string source, target;
  std::optional<std::string> description, callback;
  std::optional<bool> options[5];  // by kOptionNames
  std::optional<bool> requireSignature;  // absent in documents of older versions of the tool
  std::optional<bool> held, removeDropped;  // likewise
  // The rest of the signed-source policy, likewise; a signedName of null
  // reads as "" (no name asked for).
  std::optional<std::string> signedName;
  std::optional<uint32_t> signaturesRequired, freshnessHours;
  std::optional<std::vector<std::string>> packageFiles;
};

struct ImportDocument {
  std::vector<DesiredEntry> entries;
};

// Parses and checks a whole document; false with `error` naming the first
// fault and where it is.
bool parseImportDocument(const std::string& text, ImportDocument* document, std::string* error);

// The export document of `entries` (in the order given).
Json exportDocument(const Json& entries);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_IMPORT_DOCUMENT_H_
