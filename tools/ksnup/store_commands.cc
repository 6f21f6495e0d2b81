// The store commands of the ksnup tool: `store check` looks for damage,
// `store repair` salvages what can be read into a fresh store and keeps the
// damaged file beside it, `store backup FILE` writes a consistent copy while
// other programs go on using the store.
#include <memory>

#include "ksncore/configuration.h"
#include "ksncore/store_maintenance.h"
#include "ksnup/update_entry.h"
#include "commands.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

Json textsToJson(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(textToJson(t));
  return out;
}

// Exit 0 when the store is whole, 1 when it is damaged (the report is
// printed all the same) or could not be checked.
void checkCommand(Tool& tool, bool full) {
  const ksncore::StoreCheck check = ksncore::checkStore(full);
  if (!check.checked) tool.failWith("store check: " + displayText(check.error));
  if (tool.json) {
    tool.printJson(Json{{"path", textToJson(check.path)},
                        {"full", full},
                        {"healthy", check.healthy},
                        {"problems", textsToJson(check.problems)},
                        {"summary", textToJson(check.summary)}});
  } else {
    std::string text = displayText(check.path) + ": " + displayText(check.summary) + "\n";
    for (const std::string& problem : check.problems) text += "  " + displayText(problem) + "\n";
    if (!check.healthy) text += "ksnup store repair saves what can still be read\n";
    tool.print(text);
  }
  if (!check.healthy) tool.failWith("store check: " + displayText(check.summary));
}

// Entries are walked from number 1 up to the first number without a status,
// so a status lost below saved entries would hide every entry after it. Such
// numbers become free slots; their leftover values, an entry without a
// status, are no entry anyone can open. The numbers freed, in order.
std::vector<int> freeNumbersWithoutStatus(Tool& tool) {
  PiUpKeyword keyword(1);
  StoreTransaction transaction(StoreTransaction::kWrite);
  bool present[100] = {};
  int last = 0;
  for (int n = 1; n <= 99; ++n)
    if ((present[n] = keyword.readStatus(n) != notFoundText)) last = n;
  std::vector<int> freed;
  for (int n = 1; n < last; ++n)
    if (!present[n]) {
      keyword.resetEntry(n);
      freed.push_back(n);
    }
  transaction.commit();
  if (transaction.failed())
    tool.failWith("store repair: the store was repaired, but the numbers without a status could not "
                  "be freed: " + storeFailureText());
  return freed;
}

void repairCommand(Tool& tool) {
  const ksncore::StoreRepair repair = ksncore::repairStore();
  if (!repair.repaired) tool.failWith("store repair: " + displayText(repair.error));
  const std::vector<int> freed = freeNumbersWithoutStatus(tool);
  if (tool.json) {
    tool.printJson(Json{{"path", textToJson(repair.path)},
                        {"keptAs", repair.keptAs.empty() ? Json(nullptr) : textToJson(repair.keptAs)},
                        {"entriesSaved", repair.entriesSaved},
                        {"valuesSaved", repair.valuesSaved},
                        {"entriesLost", textsToJson(repair.entriesLost)},
                        {"unknownLoss", repair.unknownLoss},
                        {"freedNumbers", freed},
                        {"summary", textToJson(repair.summary)}});
    return;
  }
  // The summary says what was saved and lost and where the old file is.
  std::string text = displayText(repair.path) + ": " + displayText(repair.summary) + "\n";
  if (!freed.empty()) {
    text += "entry numbers whose status was lost are free now:";
    for (int n : freed) text += " " + std::to_string(n);
    text += "\n";
  }
  tool.print(text);
}

void backupCommand(Tool& tool, const std::string& file) {
  const ksncore::StoreBackup backup = ksncore::backupStore(file);
  if (!backup.written) tool.failWith("store backup: " + displayText(backup.error));
  if (tool.json)
    tool.printJson(Json{{"path", textToJson(backup.path)}, {"file", textToJson(backup.file)}});
  else
    tool.print("copied " + displayText(backup.path) + " to " + displayText(backup.file) + "\n");
}

}  // namespace

void addStoreCommands(CLI::App& app, Tool& tool) {
  CLI::App* store = app.add_subcommand("store", "check, repair or back up the configuration store");
  store->require_subcommand(1);

  auto full = std::make_shared<bool>(false);
  CLI::App* check = store->add_subcommand("check", "look for damage in the store (exit 1 when damaged)");
  check->add_flag("--full", *full, "the full check: also compares every index with its table");
  check->callback([&tool, full] { checkCommand(tool, *full); });

  store->add_subcommand("repair", "salvage what can be read into a fresh store, keeping the damaged file")
      ->callback([&tool] { repairCommand(tool); });

  auto file = std::make_shared<std::string>();
  CLI::App* backup = store->add_subcommand("backup", "write a consistent copy of the store to FILE");
  backup->add_option("FILE", *file, "the copy (replaced when it exists)")->required()->type_name("");
  backup->callback([&tool, file] { backupCommand(tool, *file); });
}

}  // namespace ksnuptool
