// The command groups of the ksnup tool. main.cc builds the CLI11 application
// and calls one registration function per group; a group adds its commands
// and their options and runs them through the shared Tool (tool_context.h),
// so a new group is a new file and one more call in main.cc.
#ifndef KSNUP_TOOLS_KSNUP_COMMANDS_H_
#define KSNUP_TOOLS_KSNUP_COMMANDS_H_

#include <CLI/CLI.hpp>

#include "tool_context.h"

namespace ksnuptool {

// list, show, create, set, delete
void addEntryCommands(CLI::App& app, Tool& tool);
// package list|add|remove
void addPackageCommands(CLI::App& app, Tool& tool);
// lock, lock release, lock break
void addLockCommands(CLI::App& app, Tool& tool);
// where, status
void addWhereCommands(CLI::App& app, Tool& tool);
// export, import
void addExportImportCommands(CLI::App& app, Tool& tool);
// store check|repair|backup
void addStoreCommands(CLI::App& app, Tool& tool);
// check, update, rollback (the update engine of tools/ksnup/update/)
void addUpdateCommands(CLI::App& app, Tool& tool);
// keygen, sign, trust add|list|remove (signed sources, tools/ksnup/manifest/)
void addManifestCommands(CLI::App& app, Tool& tool);
// log (the runs kept in the state folder, run_commands.cc)
void addLogCommands(CLI::App& app, Tool& tool);

// What `ksnup` alone does: the same as `ksnup status`.
void runStatus(Tool& tool);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_COMMANDS_H_
