// Writing and reading journals.
#include "journal.h"

#include <cstdio>
#include <cstdlib>

#include "ksncore/messages.h"

namespace update {
namespace {

std::string escape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    std::string_view code = field.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "09") out += '\t';
    else if (code == "0A") out += '\n';
    else if (code == "0D") out += '\r';
    else return std::nullopt;
    i += 2;
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  for (;;) {
    std::size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string_view::npos ? line.npos : tab - pos));
    if (tab == std::string_view::npos) return fields;
    pos = tab + 1;
  }
}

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
    *out += first ? std::string(f) : escape(f);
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
      std::optional<std::string> v = unescape(fields[i]);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    std::string_view key = fields[0];
    auto value = [&](std::size_t i) -> const std::string& {
      static const std::string empty;
      return i < values.size() ? values[i] : empty;
    };
    if (key == "ksnup-journal") {
      if (value(0) != "1") return std::nullopt;
      sawMagic = true;
    } else if (key == "kind") {
      if (value(0) == "update") journal.kind = JournalKind::Update;
      else if (value(0) == "rollback") journal.kind = JournalKind::Rollback;
      else return std::nullopt;
    } else if (key == "entry") {
      journal.entry = std::atoi(value(0).c_str());
    } else if (key == "target") {
      journal.target = value(0);
    } else if (key == "identity") {
      journal.identity = value(0);
    } else if (key == "target-windows") {
      journal.targetWindows = value(0);
    } else if (key == "backup") {
      journal.backupFolder = value(0);
    } else if (key == "previous-backup") {
      journal.previousBackup = value(0);
    } else if (key == "previous-time") {
      journal.previousTime = value(0);
    } else if (key == "time") {
      journal.time = value(0);
    } else {
      bool known = false;
      for (const OpName& name : kOpNames) {
        if (key != name.name) continue;
        if (values.size() != name.fields) return std::nullopt;
        JournalOp op;
        op.kind = name.kind;
        op.relative = values[0];
        if (name.kind == OpKind::Put || name.kind == OpKind::Level) {
          op.staged = values[1];
          op.backup = values[2];
          if (values[3] != "0" && values[3] != "1") return std::nullopt;
          op.replaces = values[3] == "1";
        } else if (name.fields == 2) {
          op.backup = values[1];
        }
        journal.ops.push_back(std::move(op));
        known = true;
      }
      if (!known) return std::nullopt;
    }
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

JournalPaths journalPaths() {
  char buffer[4096];
  JournalPaths paths;
  if (getProductDirectory(0, buffer, sizeof buffer) == 0 || buffer[0] == '\0') return paths;
  paths.folder = std::string(buffer) + "/updates";
  return paths;
}

}  // namespace update
