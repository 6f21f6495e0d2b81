// export and import (being written).
#include "tools/ksnup/commands.h"

namespace ksnuptool {
void addExportImportCommands(CLI::App&, Tool&) {}
}  // namespace ksnuptool
