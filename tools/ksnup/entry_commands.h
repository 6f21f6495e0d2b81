// The ksnup tool's commands on update entries.
#ifndef KSNUP_TOOLS_KSNUP_ENTRY_COMMANDS_H_
#define KSNUP_TOOLS_KSNUP_ENTRY_COMMANDS_H_

#include <string>
#include <vector>

#include "tools/ksnup/output.h"

namespace ksnuptool {

using Arguments = std::vector<std::string>;

int listEntries(Output& out, const Arguments& args);
int showEntry(Output& out, const Arguments& args);      // POSITION
int createEntry(Output& out, const Arguments& args);    // DESCRIPTION SOURCE TARGET
int setEntry(Output& out, const Arguments& args);       // POSITION FIELD VALUE
int deleteEntry(Output& out, const Arguments& args);    // POSITION
int addPackage(Output& out, const Arguments& args);     // POSITION NAME
int removePackage(Output& out, const Arguments& args);  // POSITION NAME

// Reports a usage error for `command` and returns the usage exit status.
int usageError(const std::string& command, const std::string& message);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_ENTRY_COMMANDS_H_
