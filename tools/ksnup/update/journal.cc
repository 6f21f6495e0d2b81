// Writing and reading journals.
#include "update/journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "ksncore/messages.h"
#include "update/file_work.h"

namespace update {
namespace {

// Turns a Journal into tab-separated text lines and back. encodeJournal writes the magic line, the
// header fields, the token, the operations and a closing "end"; decodeJournal splits such text
// into lines and hands each to a JournalReader, which builds the Journal or refuses it. The tables
// of operation names and text fields serve both directions, so a row added there is written and
// read alike. Writing uses version 2 alone, while reading also takes version 1, whose operations
// hold paths in place of folder numbers. The order of lines matters: the magic comes first, and a
// folder or token must stand before the operations that need it.
constexpr std::string_view kMagic = "ksnup-journal";

// What each operation line holds after its name.
enum class Shape {
  Folder,        // folder, unfolder: <dir>
  File,          // remove: <dir> <name>
  Kept,          // delete, restore: <dir> <name> <n>
  Staged,        // put, level: <dir> <name> <n> <replaces>
};
struct OpName {
  OpKind kind;
  const char* name;
  Shape shape;
};
// The names are the keys found in stored journals, so changing one makes existing journals
// unreadable. The reader tries the header keys first; an operation name must differ from those.
constexpr OpName kOpNames[] = {
    {OpKind::Folder, "folder", Shape::Folder},    {OpKind::Put, "put", Shape::Staged},
    {OpKind::Delete, "delete", Shape::Kept},      {OpKind::Level, "level", Shape::Staged},
    {OpKind::Restore, "restore", Shape::Kept},    {OpKind::Remove, "remove", Shape::File},
    {OpKind::Unfolder, "unfolder", Shape::Folder},
};

const OpName& nameOf(OpKind kind) {
  for (const OpName& name : kOpNames) {
    if (name.kind == kind) return name;
  }
  // A kind with no row would be written as a folder operation, so a new OpKind needs a row in the
  // table.
  return kOpNames[0];
}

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

// The text of a journal, each folder written once and named by its number
// from then on.
class JournalText {
 public:
  // The reserve is only an estimate, about 256 bytes of header and 24 per operation; longer text
  // still fits, at the cost of reallocation.
  explicit JournalText(std::size_t ops) { out_.reserve(256 + ops * 24); }

  void line(std::string_view key, std::initializer_list<std::string_view> fields) {
    out_ += key;
    for (std::string_view f : fields) {
      out_ += '\t';
      out_ += escapeField(f);
    }
    out_ += '\n';
  }
  // The number of `folder`, written first when it is new.
  std::string dir(std::string_view folder) {
    // The size is taken before the insertion, so the first folder gets 0, the next 1, matching the
    // positions in the reader's dirs_. When the folder is already known, try_emplace keeps its old
    // number.
    auto [at, added] = dirs_.try_emplace(std::string(folder), dirs_.size());
    if (added) line("dir", {folder});
    return std::to_string(at->second);
  }
  // The folder's number is fetched before the operation's line is begun, because dir() may itself
  // append a line. With no folder seen yet, a put of "bin/a.dll" with number 3 that replaces a
  // file gives "dir, bin" and then "put, 0, a.dll, 3, 1", with tabs between the fields.
  void op(const JournalOp& op) {
    const OpName& name = nameOf(op.kind);
    if (name.shape == Shape::Folder) {
      const std::string dir = this->dir(op.relative);
      line(name.name, {dir});
      return;
    }
    const std::string_view relative = op.relative;
    const std::string_view folder = folderOfRelative(relative);
    const std::string dir = this->dir(folder);
    const std::string_view file = folder.empty() ? relative : relative.substr(folder.size() + 1);
    const std::string number = std::to_string(op.number);
    switch (name.shape) {
      case Shape::File: line(name.name, {dir, file}); break;
      case Shape::Kept: line(name.name, {dir, file, number}); break;
      default: line(name.name, {dir, file, number, op.replaces ? "1" : "0"}); break;
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::unordered_map<std::string, std::size_t> dirs_;
};

}  // namespace

// The staged file lies in the same folder as its target, under the name derived for the operation.
std::string Journal::stagedPath(const JournalOp& op) const {
  return joinRelative(parentOf(targetPath(op)), stagedName(op));
}

std::string encodeJournal(const Journal& journal) {
  JournalText text(journal.ops.size());
  text.line(kMagic, {"2"});
  text.line("kind", {journal.kind == JournalKind::Update ? "update" : "rollback"});
  text.line("entry", {std::to_string(journal.entry)});
  for (const TextField& field : kTextFields) text.line(field.key, {journal.*field.field});
  // The token goes before the operations because the reader refuses a put or level line while it
  // has none.
  text.line("token", {journal.token});
  for (const JournalOp& op : journal.ops) text.op(op);
  std::string out = text.take();
  out += "end\n";
  return out;
}

namespace {

// Takes the whole text or nothing: empty text, a sign, trailing characters or a value above
// 4294967295 gives nullopt. "12" gives 12, "12x" gives none.
std::optional<uint32_t> numberOf(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads a journal line by line; each read fails on what no journal of its
// version holds.
class JournalReader {
 public:
  bool line(std::string_view key, const std::vector<std::string>& values) {
    static const std::string kEmpty;
    const std::string& first = values.empty() ? kEmpty : values[0];
    if (key == kMagic) {
      // Any version but "1" or "2" leaves version_ at 0, which fails this line; the check below
      // likewise fails any line that comes before the magic.
      version_ = first == "1" ? 1 : first == "2" ? 2 : 0;
      return version_ != 0;
    }
    if (version_ == 0) return false;
    if (key == "kind") {
      if (first != "update" && first != "rollback") return false;
      journal_.kind = first == "update" ? JournalKind::Update : JournalKind::Rollback;
      return true;
    }
    if (key == "entry") {
      journal_.entry = std::atoi(first.c_str());
      return true;
    }
    for (const TextField& text : kTextFields) {
      if (key != text.key) continue;
      journal_.*text.field = first;
      return true;
    }
    // Only version 2 has token and dir lines; in a version 1 journal they match nothing and fail
    // at the end.
    if (version_ == 2 && key == "token" && values.size() == 1) {
      journal_.token = first;
      return true;
    }
    if (version_ == 2 && key == "dir" && values.size() == 1) {
      dirs_.push_back(first);
      return true;
    }
    for (const OpName& name : kOpNames) {
      if (key != name.name) continue;
      JournalOp op;
      op.kind = name.kind;
      if (!(version_ == 2 ? opOfVersion2(name.shape, values, &op) : opOfVersion1(name.shape, values, &op))) {
        return false;
      }
      journal_.ops.push_back(std::move(op));
      return true;
    }
    return false;
  }
  bool sawMagic() const { return version_ != 0; }
  Journal& journal() { return journal_; }

 private:
  bool opOfVersion2(Shape shape, const std::vector<std::string>& values, JournalOp* op) {
    // Indexed by the Shape enumerators in their declared order, so reordering Shape means
    // reordering this array and the one in opOfVersion1.
    static constexpr std::size_t kFields[] = {1, 2, 3, 4};
    if (values.size() != kFields[static_cast<int>(shape)]) return false;
    const std::optional<uint32_t> dir = numberOf(values[0]);
    // A folder number may only point back to a dir line already read: after two of them, 0 and 1
    // are valid and 2 is refused.
    if (!dir || *dir >= dirs_.size()) return false;
    if (shape == Shape::Folder) {
      op->relative = dirs_[*dir];
      return true;
    }
    // The name must be a single path component, so the folder comes from the dir line alone.
    if (values[1].empty() || values[1].find('/') != std::string::npos) return false;
    if (shape == Shape::Staged && journal_.token.empty()) return false;
    op->relative = joinRelative(dirs_[*dir], values[1]);
    if (shape == Shape::File) return true;
    const std::optional<uint32_t> number = numberOf(values[2]);
    if (!number) return false;
    op->number = *number;
    if (shape == Shape::Kept) return true;
    if (values[3] != "0" && values[3] != "1") return false;
    op->replaces = values[3] == "1";
    return true;
  }

  // The first version gave the staged and kept files as paths: their names
  // must be the ones this version derives from the token and the number.
  bool opOfVersion1(Shape shape, const std::vector<std::string>& values, JournalOp* op) {
    static constexpr std::size_t kFields[] = {1, 1, 2, 4};
    if (values.size() != kFields[static_cast<int>(shape)]) return false;
    op->relative = values[0];
    if (shape == Shape::Folder || shape == Shape::File) return true;
    // The number is the last component of the kept file's path, which is the second field of a
    // Kept line and the third of a Staged one.
    const std::optional<uint32_t> number = numberOf(baseNameOf(shape == Shape::Kept ? values[1] : values[2]));
    if (!number) return false;
    op->number = *number;
    if (shape == Shape::Kept) return true;
    const std::string staged = baseNameOf(values[1]);
    const std::string prefix = ".ksnup-";
    const std::string suffix = std::string("-") + std::to_string(*number);
    // The length test demands at least one character of token between prefix and suffix, and keeps
    // the two from overlapping. For number 7, ".ksnup-ab12-7" has 13 characters, less 7 and 2,
    // which leaves the token "ab12".
    if (staged.size() <= prefix.size() + suffix.size() || staged.compare(0, prefix.size(), prefix) != 0 ||
        staged.compare(staged.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string token = staged.substr(prefix.size(), staged.size() - prefix.size() - suffix.size());
    // A journal has one token: the first staged name sets it, and each later one must agree.
    if (!journal_.token.empty() && journal_.token != token) return false;
    journal_.token = token;
    if (values[3] != "0" && values[3] != "1") return false;
    op->replaces = values[3] == "1";
    return true;
  }

  Journal journal_;
  int version_ = 0;
  std::vector<std::string> dirs_;
};

}  // namespace

std::optional<Journal> decodeJournal(std::string_view text) {
  JournalReader reader;
  bool ended = false;
  std::size_t pos = 0;
  std::vector<std::string> values;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;  // a torn last line counts for nothing
    std::string_view raw = text.substr(pos, lf - pos);
    pos = lf + 1;
    // After "end" only an exact "commit" line counts, and other lines are skipped without failing.
    // encodeJournal never writes "commit", so freshly encoded text decodes as not committed.
    if (ended) {
      if (raw == "commit") reader.journal().committed = true;
      continue;
    }
    if (raw == "end") {
      ended = true;
      continue;
    }
    std::vector<std::string_view> fields = splitFields(raw);
    values.clear();
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::optional<std::string> v = unescapeField(fields[i]);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    if (!reader.line(fields[0], values)) return std::nullopt;
  }
  // Without "end" the text was cut short and its list of operations may be incomplete, so nothing
  // is returned, however many lines were read well.
  if (!ended || !reader.sawMagic() || reader.journal().target.empty()) return std::nullopt;
  return std::move(reader.journal());
}

std::string JournalPaths::pending(int32_t entry) const {
  return folder + "/entry-" + std::to_string(entry) + ".journal";
}

std::string JournalPaths::last(int32_t entry) const {
  return folder + "/entry-" + std::to_string(entry) + ".last";
}

std::string JournalPaths::runLock() const { return folder + "/update.lock"; }

// Errors along the way are ignored because the folder may already exist; the result rests on
// whether a folder is there at the end. An empty path, as journalPaths gives when it finds no
// product directory, fails at once.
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
