// ksnup: look at and change the update entries and the update lock of the
// current user, through the library's own C interface.
//
// Plain tables for people, --json for scripts. Exit status 0 on success; on
// a failed call the return code's name goes to standard error and the
// status is 1 (2 for a usage error).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/paths.h"
#include "host/section_file.h"
#include "ksnup/ksnup.h"
#include "tools/ksnup/entry_commands.h"
#include "tools/ksnup/output.h"

namespace {

using ksnuptool::Output;

constexpr int kUsageError = 2;

struct Command {
  const char* name;
  const char* arguments;
  const char* help;
  int (*run)(Output& out, const std::vector<std::string>& args);
};

std::string lockHolder() {
  char buffer[512];
  uint32_t required = 0;
  if (ksnUP_GetLockHolderName(buffer, sizeof buffer, &required) != UPRC_OK) return {};
  return buffer;
}

std::string traceTarget() {
  const char* value = std::getenv("KSN_TRACE");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return "off";
  if (std::strcmp(value, "1") == 0) return host::stateFolder() + "/trace.log";
  return value;
}

int runStatus(Output& out, const std::vector<std::string>&) {
  std::string holder = lockHolder();
  out.beginObject();
  out.field("lock holder", "lockHolder", holder, holder.empty() ? "(free)" : holder);
  out.field("store", "store", host::configFolder() + "/config.db");
  out.field("lock section", "lockSection", host::SectionFile::defaultPath());
  out.field("message log", "messageLog", host::stateFolder() + "/messages.log");
  out.field("trace", "trace", traceTarget());
  out.field("drive map", "driveMap", host::configFolder() + "/drives");
  out.endObject();
  return 0;
}

int runFreeLock(Output& out, const std::vector<std::string>&) {
  return out.result(ksnUP_FreeLock());
}

const Command kCommands[] = {
    {"status", "", "show the lock holder and where the store, lock section and log live",
     runStatus},
    {"list", "", "list the entries in use with their properties", ksnuptool::listEntries},
    {"show", "POSITION", "show one entry", ksnuptool::showEntry},
    {"create", "DESCRIPTION SOURCE TARGET", "create an entry", ksnuptool::createEntry},
    {"set", "POSITION FIELD VALUE",
     "change description, source, target, callback or attributes", ksnuptool::setEntry},
    {"delete", "POSITION", "delete an entry", ksnuptool::deleteEntry},
    {"add-package", "POSITION NAME", "add a package file to an entry", ksnuptool::addPackage},
    {"remove-package", "POSITION NAME", "remove a package file from an entry",
     ksnuptool::removePackage},
    {"free-lock", "", "give the update lock back (only its holder can)", runFreeLock},
};

void printUsage(FILE* to) {
  std::fprintf(to, "usage: ksnup [--json] [COMMAND [ARGS...]]\n\ncommands:\n");
  for (const Command& c : kCommands)
    std::fprintf(to, "  %-14s %-28s %s\n", c.name, c.arguments, c.help);
  std::fprintf(to, "\nWithout a command, ksnup shows the status.\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      printUsage(stdout);
      return 0;
    } else {
      args.push_back(arg);
    }
  }
  std::string name = args.empty() ? "status" : args.front();
  if (!args.empty()) args.erase(args.begin());
  for (const Command& c : kCommands) {
    if (name == c.name) {
      Output out(json);
      return c.run(out, args);
    }
  }
  std::fprintf(stderr, "ksnup: unknown command '%s'\n\n", name.c_str());
  printUsage(stderr);
  return kUsageError;
}
