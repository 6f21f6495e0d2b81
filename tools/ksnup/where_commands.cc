// `ksnup where` (the store, lock section, message log, trace, message
// catalog and drive map in use, each with what chose it, and whether the
// lock section guards the writers) and `ksnup status`
// (the lock and the same places), which is also what `ksnup` alone does.
#include "ksnup/locations.h"
#include "commands.h"
#include "lock_state.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

// Shows where the tool's files are and what state the lock is in. The table kLocations drives both
// output forms: locationsToJson and locationsTable walk it and read each place through its member
// pointer, so the two list the same places in the same order of reading. The two commands each
// take the locations and the lock state afresh, then render them once.
struct NamedLocation {
  const char* label;
  const char* key;
  ksnup::Location ksnup::Locations::*member;
};
// A new place needs only a row here to appear in both commands and both forms. The keys are part
// of the JSON output, so renaming one affects scripts that read it.
const NamedLocation kLocations[] = {
    {"store", "store", &ksnup::Locations::store},
    {"lock section", "lockSection", &ksnup::Locations::lockSection},
    {"message log", "messageLog", &ksnup::Locations::messageLog},
    {"trace", "trace", &ksnup::Locations::trace},
    {"message catalog", "messageCatalog", &ksnup::Locations::messageCatalog},
    {"drive map", "driveMap", &ksnup::Locations::driveMap},
};

Json locationsToJson(const ksnup::Locations& where) {
  Json out = Json::object();
  for (const NamedLocation& l : kLocations) {
    const ksnup::Location& location = where.*l.member;
    // A place without a path gives null here and "-" in the table; chosenBy is still shown.
    out[l.key] = Json{{"path", location.path.empty() ? Json(nullptr) : textToJson(location.path)},
                      {"chosenBy", location.chosenBy}};
  }
  return out;
}

std::string locationsTable(const ksnup::Locations& where) {
  std::vector<std::vector<std::string>> rows;
  for (const NamedLocation& l : kLocations) {
    const ksnup::Location& location = where.*l.member;
    rows.push_back({l.label, location.path.empty() ? "-" : location.path, location.chosenBy});
  }
  return renderTable({"WHAT", "PATH", "CHOSEN BY"}, rows);
}

void whereCommand(Tool& tool) {
  const ksnup::Locations where = ksnup::currentLocations();
  const LockState lock = readLockState();
  if (tool.json) {
    Json out = locationsToJson(where);
    // Added beside the location keys, so no row of kLocations may use "lockGuard".
    out["lockGuard"] = Json{{"guard", guardName(lock.guard)},
                            {"reason", lock.reason.empty() ? Json(nullptr) : textToJson(lock.reason)}};
    tool.printJson(out);
    return;
  }
  tool.print(locationsTable(where) + "\n" + guardText(lock));
}

}  // namespace

void runStatus(Tool& tool) {
  const LockState lock = readLockState();
  const ksnup::Locations where = ksnup::currentLocations();
  if (tool.json) {
    tool.printJson(Json{{"lock", lockStateToJson(lock)}, {"locations", locationsToJson(where)}});
    return;
  }
  tool.print(lockStateText(lock) + "\n" + locationsTable(where));
}

// The callbacks keep a reference to the tool, which must live until parsing is over.
void addWhereCommands(CLI::App& app, Tool& tool) {
  app.add_subcommand("where", "show where the store, lock section, log, trace, catalog and drive map are")
      ->callback([&tool] { whereCommand(tool); });
  app.add_subcommand("status", "show the update lock and where things are (the default)")
      ->callback([&tool] { runStatus(tool); });
}

}  // namespace ksnuptool
