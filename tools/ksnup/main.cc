// ksnup: see and manage the current user's update entries, their package
// files and the update lock, through the update library's public interface
// only. Each command group lives in a file of its own (commands.h); this file
// builds the command line, runs the command and turns the outcome into the
// exit status of tool_context.h.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "command_names.h"
#include "commands.h"
#include "tool_context.h"

#ifndef KSNUP_VERSION
#define KSNUP_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // An update holds a few large blocks for a while (the files of its plan,
  // its journal, its records). Fixed thresholds give each one mapping of
  // its own, returned when freed, and give freed memory back early; left
  // to adjust themselves, they rise with the first large block freed, and
  // the process then keeps tens of megabytes it no longer uses.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  ksnuptool::Tool tool;
  CLI::App app{"ksnup: see and manage the update entries of the Kestrin client suite", "ksnup"};
  app.set_version_flag("--version", "ksnup " KSNUP_VERSION);
  app.add_flag("--json", tool.json, "print results as JSON (valid UTF-8 for any stored bytes)");
  // Options of the tool itself may also follow the command: ksnup list --json.
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "ksnup: " + std::string(e.what()) + " (see ksnup --help)\n";
  });

  ksnuptool::addEntryCommands(app, tool);
  ksnuptool::addPackageCommands(app, tool);
  ksnuptool::addLockCommands(app, tool);
  ksnuptool::addWhereCommands(app, tool);
  ksnuptool::addExportImportCommands(app, tool);
  ksnuptool::addStoreCommands(app, tool);
  ksnuptool::addUpdateCommands(app, tool);
  ksnuptool::addManifestCommands(app, tool);
  ksnuptool::addLogCommands(app, tool);
  // Listed with the others; the command line is rewritten before the parse,
  // so `ksnup help update` is `ksnup update --help` to the letter.
  app.add_subcommand("help", "show the help of a command: ksnup help COMMAND is ksnup COMMAND --help")
      ->allow_extras();
  for (CLI::App* command : app.get_subcommands({})) {
    command->fallthrough();
    command->footer("--json (before or after the command) prints the result as JSON.\n");
    for (CLI::App* sub : command->get_subcommands({}))
      sub->footer("--json (before or after the command) prints the result as JSON.\n");
  }
  // Set after the commands are added, so their own help does not repeat it.
  app.footer("Without a command, ksnup shows the status. Exit status: 0 success, 1 a call "
             "failed, 2 misuse, 3 the update lock is held by another program, 4 some entries "
             "failed to update, 5 a callback vetoed the update, 6 verify found a changed file, "
             "7 check or import --check with --exit-code found something to change. See ksnup(1).\n");

  std::vector<std::string> args = ksnuptool::withHelpRewritten(std::vector<std::string>(argv, argv + argc));
  if (const std::size_t at = ksnuptool::commandPosition(args); at != 0) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
    if (std::find(names.begin(), names.end(), args[at]) == names.end()) {
      const std::string nearest = ksnuptool::nearestName(args[at], names);
      std::fprintf(stderr, "ksnup: '%s' is no command%s (see ksnup --help)\n", args[at].c_str(),
                   nearest.empty() ? "" : ("; did you mean '" + nearest + "'?").c_str());
      return ksnuptool::kExitMisuse;
    }
  }

  int status = ksnuptool::kExitSuccess;
  try {
    // CLI11 takes the arguments without the program's name, last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(reversed);
    if (app.get_subcommands().empty()) ksnuptool::runStatus(tool);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse as a "success"; everything else is misuse.
    const int code = app.exit(e, std::cout, std::cerr);
    status = code == 0 ? ksnuptool::kExitSuccess : ksnuptool::kExitMisuse;
  } catch (const ksnuptool::CommandExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ksnup: %s\n", e.what());
    status = ksnuptool::kExitFailed;
  }
  if (!tool.flush() && status == ksnuptool::kExitSuccess) status = ksnuptool::kExitFailed;
  return status;
}
