// Planning and reporting an import (see import_plan.h).
#include "import_plan.h"

#include <set>
#include <tuple>

#include "ksnup/ksnup.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

// Compares the entries of a document with the records in use and turns the result into an ordered
// list of changes, which can then be rendered as JSON or text. planImport finds the record for
// each entry through the matcher and lets differences list the fields that deviate; an empty list
// means there is nothing to do. Planned creations and changes point into the document, so it must
// outlive the plan and its entries must not move. The two renderers only read the plan, and
// nothing here writes to the store.
Json textList(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& n : names) list.push_back(textToJson(n));
  return list;
}

// The fields in which `desired` differs from `current` (or, without a
// current entry, every field it gives).
std::vector<FieldChange> differences(const DesiredEntry& desired, const EntryRecord* current) {
  std::vector<FieldChange> fields;
  // An unset field asks for nothing. Without a current entry a given text is listed even when it
  // is empty, and `have` is not looked at.
  auto text = [&](const char* name, const std::optional<std::string>& want, const std::string& have) {
    if (!want) return;
    if (current == nullptr)
      fields.push_back({name, nullptr, textToJson(*want)});
    else if (*want != have)
      fields.push_back({name, textToJson(have), textToJson(*want)});
  };
  text("description", desired.description, current ? current->description : "");
  text("callback", desired.callback, current ? current->callback : "");
  // The index ties the two arrays together: options[i] belongs to the bit and the name in
  // kOptionNames[i], so both must keep the same order.
  for (int i = 0; i < 5; ++i) {
    if (!desired.options[i]) continue;
    const bool have = current != nullptr ? (current->attributes & kOptionNames[i].bit) != 0 : false;
    // For a new entry an option given as false is listed too, with a "from" of null.
    if (current == nullptr || have != *desired.options[i])
      fields.push_back({std::string("options.") + kOptionNames[i].json,
                        current ? Json(have) : Json(nullptr), *desired.options[i]});
  }
  if (desired.requireSignature && (current == nullptr || current->requireSignature != *desired.requireSignature))
    fields.push_back({"requireSignature", current ? Json(current->requireSignature) : Json(nullptr),
                      *desired.requireSignature});
  // The signed-source policy: a new entry starts with none of it, so only
  // what differs from that is a change.
  if (desired.signedName && (current ? current->signedName : std::string()) != *desired.signedName) {
    // No name is shown as null, the way a document writes it. Giving a current entry without a
    // name the name "dev" therefore reads from null to "dev".
    auto shown = [](const std::string& name) { return name.empty() ? Json(nullptr) : textToJson(name); };
    fields.push_back({"signedName", current ? shown(current->signedName) : Json(nullptr), shown(*desired.signedName)});
  }
  // The fallbacks 1 and 0 are what a new entry starts with. A new entry asking for
  // signaturesRequired 1 lists nothing, one asking for 2 lists null to 2. `want` points to the
  // optional, so *want tests presence and **want is the value.
  for (auto [name, want, have] :
       {std::tuple{"signaturesRequired", &desired.signaturesRequired, current ? current->signaturesRequired : 1u},
        {"freshnessHours", &desired.freshnessHours, current ? current->freshnessHours : 0u}}) {
    if (*want && have != **want) fields.push_back({name, current ? Json(have) : Json(nullptr), **want});
  }
  // Unlike the two numbers above, these are listed for a new entry whenever they are given, even
  // as false.
  for (auto [name, want, have] : {std::tuple{"held", &desired.held, current ? current->held : false},
                                  {"removeDropped", &desired.removeDropped,
                                   current ? current->removeDropped : false}}) {
    if (*want && (current == nullptr || have != **want))
      fields.push_back({name, current ? Json(have) : Json(nullptr), **want});
  }
  // The lists are compared in order, so the same names in another order count as a change. A given
  // empty list replaces a filled one.
  if (desired.packageFiles) {
    if (current == nullptr)
      fields.push_back({"packageFiles", nullptr, textList(*desired.packageFiles)});
    else if (*desired.packageFiles != current->packageFiles)
      fields.push_back({"packageFiles", textList(current->packageFiles), textList(*desired.packageFiles)});
  }
  return fields;
}

const char* actionName(PlannedChange::Kind kind) {
  return kind == PlannedChange::kCreate ? "create" : kind == PlannedChange::kChange ? "change" : "delete";
}

// A value of the report on one terminal-safe line.
std::string shown(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true);
}

}  // namespace

// Only the bits of options the document gives are touched; all others pass through from `current`.
// With 0101 as the current word, an option of bit 0001 given as false and one of bit 0010 given as
// true, the word goes to 0100 and then 0110.
uint32_t desiredAttributes(const DesiredEntry& desired, uint32_t current) {
  uint32_t word = current;
  for (int i = 0; i < 5; ++i)
    if (desired.options[i]) word = *desired.options[i] ? (word | kOptionNames[i].bit) : (word & ~kOptionNames[i].bit);
  return word;
}

std::vector<PlannedChange> planImport(const ImportDocument& document,
                                      const std::vector<EntryRecord>& current,
                                      const EntryMatcher& match, bool prune) {
  // Kept apart while the document is walked, so that the order of the plan does not depend on how
  // creations and changes are mixed in the document.
  std::vector<PlannedChange> deletions, changes, creations;
  std::set<uint32_t> matched;
  for (const DesiredEntry& desired : document.entries) {
    const uint32_t number = match(desired.source, desired.target);
    const EntryRecord* have = nullptr;
    // `match` and `current` must describe the same state of the store: a number that is not among
    // the records is planned as a creation, just like 0.
    for (const EntryRecord& r : current)
      if (number != 0 && r.number == number) have = &r;
    if (have == nullptr) {
      creations.push_back({PlannedChange::kCreate, 0, desired.source, desired.target,
                           differences(desired, nullptr), &desired, {}});
      continue;
    }
    // Marked before the fields are compared. An entry that already agrees adds no change, but
    // without the mark pruning would delete it.
    matched.insert(number);
    std::vector<FieldChange> fields = differences(desired, have);
    if (!fields.empty())
      changes.push_back({PlannedChange::kChange, number, desired.source, desired.target,
                         std::move(fields), &desired, *have});
  }
  // A further record with the same source and target as a matched one is not marked itself and
  // goes too. With an empty document, pruning plans the deletion of every record.
  if (prune)
    for (const EntryRecord& r : current)
      if (matched.count(r.number) == 0)
        deletions.push_back({PlannedChange::kDelete, r.number, r.source, r.target, {}, nullptr, r});
  std::vector<PlannedChange> plan = std::move(deletions);
  for (auto* part : {&changes, &creations})
    for (PlannedChange& c : *part) plan.push_back(std::move(c));
  return plan;
}

Json planToJson(const std::vector<PlannedChange>& plan) {
  Json entries = Json::array();
  for (const PlannedChange& c : plan) {
    Json fields = Json::object();
    // Keyed by field name, so a name may occur only once in a change. A deletion has no fields and
    // gives an empty object.
    for (const FieldChange& f : c.fields) fields[f.field] = Json{{"from", f.from}, {"to", f.to}};
    entries.push_back(Json{{"action", actionName(c.kind)},
                           {"number", c.number != 0 ? Json(c.number) : Json(nullptr)},
                           {"source", textToJson(c.source)},
                           {"target", textToJson(c.target)},
                           {"fields", fields}});
  }
  return Json{{"changed", !plan.empty()}, {"entries", entries}};
}

std::string planText(const std::vector<PlannedChange>& plan, bool checkOnly) {
  std::string text;
  // Indexed by PlannedChange::Kind, whose values run from 0 to 2; another kind would need another
  // slot.
  std::size_t counts[3] = {0, 0, 0};
  for (const PlannedChange& c : plan) {
    ++counts[c.kind];
    text += std::string(actionName(c.kind)) + "  ";
    if (c.number != 0) text += "entry " + std::to_string(c.number) + ": ";
    text += displayText(c.source) + " -> " + displayText(c.target) + "\n";
    // A "from" of null leaves out the left side and the arrow, so a created entry shows just the
    // new value.
    for (const FieldChange& f : c.fields)
      text += "    " + f.field + ": " + (f.from.is_null() ? "" : shown(f.from) + " -> ") + shown(f.to) + "\n";
  }
  if (plan.empty()) return checkOnly ? "no changes needed\n" : "no changes\n";
  const std::string summary = std::to_string(counts[PlannedChange::kCreate]) + " to create, " +
                              std::to_string(counts[PlannedChange::kChange]) + " to change, " +
                              std::to_string(counts[PlannedChange::kDelete]) + " to delete";
  // checkOnly changes the wording alone. The other form speaks of work done, so it suits a plan
  // that has been carried out.
  return text + (checkOnly ? summary + " (checked only: nothing was changed)\n"
                           : std::to_string(counts[PlannedChange::kCreate]) + " created, " +
                                 std::to_string(counts[PlannedChange::kChange]) + " changed, " +
                                 std::to_string(counts[PlannedChange::kDelete]) + " deleted\n");
}

}  // namespace ksnuptool
