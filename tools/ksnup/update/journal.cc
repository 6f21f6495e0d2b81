// Writing and reading journals.
#include "update/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ksncore/messages.h"
#include "update/file_work.h"

namespace update {
namespace {

struct OpName {
  OpKind kind;
  const char* name;
  std::size_t fields;  // after the name: relative, then staged and/or backup
};
constexpr OpName kOpNames[] = {
    {OpKind::Folder, "folder", 1},  {OpKind::Put, "put", 4},
    {OpKind::Delete, "delete", 2},  {OpKind::Level, "level", 4},
    {OpKind::Restore, "restore", 2}, {OpKind::Remove, "remove", 1},
    {OpKind::Unfolder, "unfolder", 1},
};

void line(std::string* out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) *out += '\t';
    *out += first ? std::string(f) : escapeField(f);
    first = false;
  }
  *out += '\n';
}

}  // namespace

std::string encodeJournal(const Journal& journal) {
  std::string out;
  line(&out, {"ksnup-journal", "1"});
  line(&out, {"kind", journal.kind == JournalKind::Update ? "update" : "rollback"});
  line(&out, {"entry", std::to_string(journal.entry)});
  line(&out, {"target", journal.target});
  line(&out, {"identity", journal.identity});
  line(&out, {"target-windows", journal.targetWindows});
  line(&out, {"backup", journal.backupFolder});
  line(&out, {"previous-backup", journal.previousBackup});
  line(&out, {"previous-time", journal.previousTime});
  line(&out, {"time", journal.time});
  for (const JournalOp& op : journal.ops) {
    for (const OpName& name : kOpNames) {
      if (name.kind != op.kind) continue;
      switch (op.kind) {
        case OpKind::Put:
        case OpKind::Level:
          line(&out, {name.name, op.relative, op.staged, op.backup, op.replaces ? "1" : "0"});
          break;
        case OpKind::Delete:
        case OpKind::Restore: line(&out, {name.name, op.relative, op.backup}); break;
        default: line(&out, {name.name, op.relative}); break;
      }
    }
  }
  out += "end\n";
  return out;
}

namespace {

// The journal's header lines that hold one text each.
struct TextField {
  const char* key;
  std::string Journal::*field;
};
constexpr TextField kTextFields[] = {
    {"target", &Journal::target},
    {"identity", &Journal::identity},
    {"target-windows", &Journal::targetWindows},
    {"backup", &Journal::backupFolder},
    {"previous-backup", &Journal::previousBackup},
    {"previous-time", &Journal::previousTime},
    {"time", &Journal::time},
};

// One operation line's values; false when they do not make one.
bool decodeOp(const OpName& name, const std::vector<std::string>& values, JournalOp* op) {
  if (values.size() != name.fields) return false;
  op->kind = name.kind;
  op->relative = values[0];
  if (name.kind == OpKind::Put || name.kind == OpKind::Level) {
    op->staged = values[1];
    op->backup = values[2];
    if (values[3] != "0" && values[3] != "1") return false;
    op->replaces = values[3] == "1";
  } else if (name.fields == 2) {
    op->backup = values[1];
  }
  return true;
}

// One line before "end" into the journal; false when it is not a line of a
// journal of this version.
bool decodeLine(std::string_view key, const std::vector<std::string>& values, Journal* journal,
                bool* sawMagic) {
  static const std::string kEmpty;
  const std::string& first = values.empty() ? kEmpty : values[0];
  if (key == "ksnup-journal") {
    *sawMagic = first == "1";
    return *sawMagic;
  }
  if (key == "kind") {
    if (first != "update" && first != "rollback") return false;
    journal->kind = first == "update" ? JournalKind::Update : JournalKind::Rollback;
    return true;
  }
  if (key == "entry") {
    journal->entry = std::atoi(first.c_str());
    return true;
  }
  for (const TextField& text : kTextFields) {
    if (key != text.key) continue;
    journal->*text.field = first;
    return true;
  }
  for (const OpName& name : kOpNames) {
    if (key != name.name) continue;
    JournalOp op;
    if (!decodeOp(name, values, &op)) return false;
    journal->ops.push_back(std::move(op));
    return true;
  }
  return false;
}

}  // namespace

std::optional<Journal> decodeJournal(std::string_view text) {
  Journal journal;
  bool ended = false;
  bool sawMagic = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;  // a torn last line counts for nothing
    std::string_view raw = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (ended) {
      if (raw == "commit") journal.committed = true;
      continue;
    }
    if (raw == "end") {
      ended = true;
      continue;
    }
    std::vector<std::string_view> fields = splitFields(raw);
    std::vector<std::string> values;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::optional<std::string> v = unescapeField(fields[i]);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    if (!decodeLine(fields[0], values, &journal, &sawMagic)) return std::nullopt;
  }
  if (!ended || !sawMagic || journal.target.empty()) return std::nullopt;
  return journal;
}

std::string JournalPaths::pending(int32_t entry) const {
  return folder + "/entry-" + std::to_string(entry) + ".journal";
}

std::string JournalPaths::last(int32_t entry) const {
  return folder + "/entry-" + std::to_string(entry) + ".last";
}

std::string JournalPaths::runLock() const { return folder + "/update.lock"; }

bool makeJournalFolder(const JournalPaths& paths) {
  if (paths.folder.empty()) return false;
  std::error_code ignored;
  std::filesystem::create_directories(parentOf(paths.folder), ignored);
  // Made once, mode 0700; one there already serves.
  if (const Result<Fd> parent = openFolderAt(parentOf(paths.folder))) {
    (void)makeFolderIn(parent->get(), baseNameOf(paths.folder), 0700);
  }
  return stateOfPath(paths.folder).isFolder;
}

JournalPaths journalPaths() {
  char buffer[4096];
  JournalPaths paths;
  if (getProductDirectory(0, buffer, sizeof buffer) == 0 || buffer[0] == '\0') return paths;
  paths.folder = std::string(buffer) + "/updates";
  return paths;
}

}  // namespace update
