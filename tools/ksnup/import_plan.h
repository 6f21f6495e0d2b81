// What an import does to the store: each document entry is matched to the
// entry in use with the same source and target (the first one from number 1,
// as ksnUP_FindEntry finds it) and changed where it differs, or created; with
// --prune, the entries in use that no document entry matched are deleted.
// The plan is made before any write, and is also the report that
// `import --check` prints.
#ifndef KSNUP_TOOLS_KSNUP_IMPORT_PLAN_H_
#define KSNUP_TOOLS_KSNUP_IMPORT_PLAN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry_record.h"
#include "import_document.h"

namespace ksnuptool {

struct FieldChange {
  std::string field;  // "description", "options.onePass", "packageFiles", ...
  Json from, to;      // from is null for a created entry
};

struct PlannedChange {
  enum Kind { kCreate, kChange, kDelete } kind;
  uint32_t number = 0;  // 0 for an entry still to be created
  std::string source, target;
  std::vector<FieldChange> fields;
  const DesiredEntry* desired = nullptr;  // create and change
  EntryRecord current;                    // change and delete
};

// The number of the entry in use matching source and target, or 0.
using EntryMatcher = std::function<uint32_t(const std::string& source, const std::string& target)>;

// Deletions first (they free numbers), then changes, then creations, each in
// number or document order. Entries that already match are left out.
std::vector<PlannedChange> planImport(const ImportDocument& document,
                                      const std::vector<EntryRecord>& current,
                                      const EntryMatcher& match, bool prune);

// The attributes word `desired` asks for, starting from `current`.
uint32_t desiredAttributes(const DesiredEntry& desired, uint32_t current);

// The report, for people or as JSON: {"changed": bool, "entries": [{"action":
// "create"|"change"|"delete", "number", "source", "target", "fields":
// {FIELD: {"from", "to"}}}]}.
Json planToJson(const std::vector<PlannedChange>& plan);
std::string planText(const std::vector<PlannedChange>& plan, bool checkOnly);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_IMPORT_PLAN_H_
