// The package file commands of the ksnup tool: package list, add and remove,
// on the ordered package file list of entry N.
#include <memory>

#include "ksnup/ksnup.h"
#include "commands.h"
#include "entry_record.h"
#include "entry_write_guard.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

// Registers the package subcommands and runs them on one entry. Each subcommand has its own
// PackageArguments behind a shared_ptr: addCommand binds the options to its strings, and the
// callback holds the same pointer, so parsing fills the strings before the callback reads them.
// Listing reads the whole record, while adding and removing share changePackage, which sets up a
// write guard before it opens the entry.
struct PackageArguments {
  std::string number;
  std::string name;
};

// Ignores the outcome of the parse, relying on the entryNumberCheck that addCommand attaches to N.
uint32_t numberOf(const std::string& text) {
  uint32_t number = 0;
  parseEntryNumber(text, &number);
  return number;
}

void listPackages(Tool& tool, uint32_t number) {
  EntryHandle handle = openEntryOrFail(tool, number);
  EntryRecord e;
  if (uint32_t code = readEntry(handle.get(), &e)) tool.fail("entry " + std::to_string(number), code);
  if (tool.json) {
    // Starts as an array, so an entry without package files prints [] and not null.
    Json list = Json::array();
    for (const std::string& p : e.packageFiles) list.push_back(textToJson(p));
    tool.printJson(list);
    return;
  }
  for (const std::string& p : e.packageFiles) tool.print(displayText(p) + "\n");
}

void changePackage(Tool& tool, uint32_t number, const std::string& name, bool add) {
  // Declared before the handle and so destroyed after it: the guard outlasts the open entry.
  EntryWriteGuard guard;
  guardEntryWrites(tool, &guard);
  EntryHandle handle = openEntryOrFail(tool, number);
  const uint32_t code = add ? ksnUP_AddPackageFile(handle.get(), name.c_str())
                            : ksnUP_RemovePackageFile(handle.get(), name.c_str());
  // Only UPRC_PACKAGE_NOT_FOUND adds the file name, as in "entry 7: package file 'a'"; other codes
  // name just the entry.
  if (code != UPRC_OK)
    tool.fail("entry " + std::to_string(number) +
                  (code == UPRC_PACKAGE_NOT_FOUND ? ": package file '" + displayText(name) + "'" : ""),
              code);
}

CLI::App* addCommand(CLI::App* group, const char* name, const char* help,
                     const std::shared_ptr<PackageArguments>& args, bool withName) {
  CLI::App* command = group->add_subcommand(name, help);
  command->add_option("N", args->number, "the entry number (1 to 99)")
      ->required()
      ->type_name("")
      ->check(entryNumberCheck());
  if (withName)
    command->add_option("NAME", args->name, "the package file's name")->required()->type_name("")->check(textLengthCheck());
  return command;
}

}  // namespace

void addPackageCommands(CLI::App& app, Tool& tool) {
  CLI::App* group = app.add_subcommand("package", "list or change the package files of an entry");
  group->require_subcommand(1);

  auto listed = std::make_shared<PackageArguments>();
  addCommand(group, "list", "list the package files of entry N in order", listed, false)
      ->callback([&tool, listed] { listPackages(tool, numberOf(listed->number)); });

  auto added = std::make_shared<PackageArguments>();
  addCommand(group, "add", "append package file NAME to entry N", added, true)
      ->callback([&tool, added] { changePackage(tool, numberOf(added->number), added->name, true); });

  auto removed = std::make_shared<PackageArguments>();
  addCommand(group, "remove", "remove the first package file NAME from entry N", removed, true)
      ->callback([&tool, removed] {
        changePackage(tool, numberOf(removed->number), removed->name, false);
      });
}

}  // namespace ksnuptool
