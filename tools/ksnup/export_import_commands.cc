// `ksnup export` and `ksnup import`: every entry in use as one JSON document
// (import_document.h), and a store made to match such a document.
//
// The same store always exports the same bytes: entries in number order and
// no time stamp of the export. An import checks the whole document first,
// then takes the update lock and plans against the store as it is under the
// lock (import_plan.h), so nothing is written for a refused document and no
// other well-behaved writer changes the store between the plan and the
// writes. A call that fails stops the import; what was written before it
// stays, and running the import again finishes the work. The document file
// is opened without waiting and read once: only a regular file is a
// document, so a FIFO, a device or a folder given by mistake is refused at
// once instead of holding the command (and the update lock) indefinitely.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>

#include "ksnup/ksnup.h"
#include "commands.h"
#include "entry_record.h"
#include "entry_write_guard.h"
#include "import_document.h"
#include "import_plan.h"
#include "text_table.h"
#include "update/file_work.h"

namespace ksnuptool {
namespace {

struct ImportArguments {
  std::string file;
  bool check = false;
  bool prune = false;
  bool exitCode = false;  // with --check: status 7 when something would change
};

void exportCommand(Tool& tool) {
  Json entries = Json::array();
  for (const EntryRecord& e : readAllEntries(tool)) entries.push_back(entryToJson(e));
  tool.printJson(exportDocument(entries));
}

// The file as a message names it: as given, and beside it the real path
// (absolute, links resolved) when that reads differently.
std::string placeOf(const std::string& file) {
  if (file == "-") return "standard input";
  std::error_code error;
  const std::filesystem::path real =
      std::filesystem::weakly_canonical(std::filesystem::absolute(file, error), error);
  if (error || real.empty() || real.string() == file) return displayText(file);
  return displayText(file) + " (" + displayText(real.string()) + ")";
}

// What a file that is no document is, in words; empty for a regular file.
const char* notARegularFile(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a file";
}

std::string readInput(const Tool& tool, const std::string& file, const std::string& place) {
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) tool.failWith("import: standard input could not be read");
    return text;
  }
  const auto refuse = [&](const char* kind) {
    tool.failWith("import: " + place + " is " + kind + ", not a document file; nothing was changed",
                  kExitMisuse);
  };
  const auto cannotRead = [&](int error) {
    tool.failWith("import: " + place + " cannot be read: " + std::strerror(error) +
                  "; nothing was changed");
  };
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  const update::Fd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    const int error = errno;
    // A socket cannot be opened at all: say what it is rather than ENXIO.
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && *notARegularFile(st.st_mode) != '\0')
      refuse(notARegularFile(st.st_mode));
    cannotRead(error);
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) cannotRead(errno);
  if (*notARegularFile(st.st_mode) != '\0') refuse(notARegularFile(st.st_mode));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      cannotRead(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

uint32_t matchEntry(const std::string& source, const std::string& target) {
  const uint32_t start = 1;
  EntryHandle handle;
  uint32_t number = 0;
  if (ksnUP_FindEntry(source.c_str(), target.c_str(), &start, handle.out()) != UPRC_OK) return 0;
  if (ksnUP_GetEntryNumber(handle.get(), &number) != UPRC_OK) return 0;
  return number;
}

// Makes the package file list of an open entry exactly `names`, in order.
uint32_t replacePackageFiles(uint32_t handle, const std::vector<std::string>& have,
                             const std::vector<std::string>& names) {
  for (const std::string& name : have)
    if (uint32_t code = ksnUP_RemovePackageFile(handle, name.c_str())) return code;
  for (const std::string& name : names)
    if (uint32_t code = ksnUP_AddPackageFile(handle, name.c_str())) return code;
  return UPRC_OK;
}

// The writes of a created or changed entry past its creation.
uint32_t writeFields(uint32_t handle, const DesiredEntry& want, const EntryRecord& have) {
  uint32_t code = UPRC_OK;
  if (want.description && *want.description != have.description)
    code = ksnUP_SetDescription(handle, want.description->c_str());
  if (code == UPRC_OK && want.callback && *want.callback != have.callback)
    code = ksnUP_SetCallbackDLL(handle, want.callback->c_str());
  const uint32_t word = desiredAttributes(want, have.attributes);
  if (code == UPRC_OK && word != have.attributes) code = ksnUP_SetEntryAttributes(handle, word);
  if (code == UPRC_OK && want.requireSignature && *want.requireSignature != have.requireSignature)
    code = ksnUP_SetRequireSignature(handle, *want.requireSignature ? 1 : 0);
  if (code == UPRC_OK && want.signedName && *want.signedName != have.signedName)
    code = ksnUP_SetSignedName(handle, want.signedName->c_str());
  if (code == UPRC_OK && want.signaturesRequired && *want.signaturesRequired != have.signaturesRequired)
    code = ksnUP_SetSignaturesRequired(handle, *want.signaturesRequired);
  if (code == UPRC_OK && want.freshnessHours && *want.freshnessHours != have.freshnessHours)
    code = ksnUP_SetFreshnessHours(handle, *want.freshnessHours);
  if (code == UPRC_OK && want.held && *want.held != have.held) code = ksnUP_SetHeld(handle, *want.held ? 1 : 0);
  if (code == UPRC_OK && want.removeDropped && *want.removeDropped != have.removeDropped)
    code = ksnUP_SetRemoveDropped(handle, *want.removeDropped ? 1 : 0);
  if (code == UPRC_OK && want.packageFiles && *want.packageFiles != have.packageFiles)
    code = replacePackageFiles(handle, have.packageFiles, *want.packageFiles);
  return code;
}

void applyPlan(const Tool& tool, std::vector<PlannedChange>& plan) {
  for (PlannedChange& c : plan) {
    const std::string subject =
        c.number != 0 ? "import: entry " + std::to_string(c.number) : "import: new entry";
    if (c.kind == PlannedChange::kCreate) {
      EntryHandle handle;
      const std::string description = c.desired->description.value_or("");
      if (uint32_t code = ksnUP_CreateUpdateEntry(description.c_str(), c.source.c_str(),
                                                  c.target.c_str(), handle.out()))
        tool.fail(subject, code);
      EntryRecord created;
      if (uint32_t code = readEntry(handle.get(), &created)) tool.fail(subject, code);
      c.number = created.number;
      if (uint32_t code = writeFields(handle.get(), *c.desired, created))
        tool.fail("import: entry " + std::to_string(c.number), code);
      continue;
    }
    EntryHandle handle;
    if (uint32_t code = openEntryByNumber(c.number, &handle)) tool.fail(subject, code);
    if (c.kind == PlannedChange::kDelete) {
      if (uint32_t code = ksnUP_DeleteEntry(handle.get())) tool.fail(subject, code);
      handle.forget();
    } else if (uint32_t code = writeFields(handle.get(), *c.desired, c.current)) {
      tool.fail(subject, code);
    }
  }
}

void importCommand(Tool& tool, const ImportArguments& args) {
  const std::string place = placeOf(args.file);
  ImportDocument document;
  std::string error;
  if (!parseImportDocument(readInput(tool, args.file, place), &document, &error))
    tool.failWith("import: " + place + ": " + error + "; nothing was changed", kExitMisuse);
  // Both taken before the plan, so the store cannot change under it.
  EntryWriteGuard guard;
  if (!args.check) guardEntryWrites(tool, &guard);
  if (!args.check && ksnUP_AcquireLock() == 0) tool.fail("import", UPRC_LOCKED_BY_OTHER);
  const std::vector<EntryRecord> current = readAllEntries(tool);
  std::vector<PlannedChange> plan = planImport(document, current, matchEntry, args.prune);
  // A store that cannot hold the result is refused before the first write.
  std::size_t created = 0, deleted = 0;
  for (const PlannedChange& c : plan) {
    created += c.kind == PlannedChange::kCreate;
    deleted += c.kind == PlannedChange::kDelete;
  }
  const std::size_t inUse = current.size() + created - deleted;
  if (inUse > 99)
    tool.failWith("import: " + place + ": the store would hold " + std::to_string(inUse) +
                  " entries; at most 99 fit; nothing was changed");
  if (!args.check) applyPlan(tool, plan);
  if (tool.json)
    tool.printJson(planToJson(plan));
  else
    tool.print(planText(plan, args.check));
  if (args.exitCode && !plan.empty()) throw CommandExit{kExitWouldChange};
}

}  // namespace

void addExportImportCommands(CLI::App& app, Tool& tool) {
  app.add_subcommand("export", "write every entry in use as one JSON document")
      ->callback([&tool] { exportCommand(tool); });

  auto args = std::make_shared<ImportArguments>();
  CLI::App* import = app.add_subcommand(
      "import", "make the store match an export document (FILE, or - for standard input)");
  import->add_option("FILE", args->file, "the document, or - for standard input")->required()->type_name("");
  CLI::Option* check = import->add_flag("--check", args->check, "print what would change and change nothing");
  import->add_flag("--exit-code", args->exitCode, "with --check: exit 7 when something would change, 0 when nothing would")
      ->needs(check);
  import->add_flag("--prune", args->prune, "also delete the entries in use that the document does not list");
  import->callback([&tool, args] { importCommand(tool, *args); });
}

}  // namespace ksnuptool
