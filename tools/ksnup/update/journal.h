// The journal of an update or a rollback: what its commit does, written to
// the state folder and made durable before the first target file changes.
//
// A journal is a text of tab-separated lines (tabs, line feeds, carriage
// returns and '%' inside a field are written as %09, %0A, %0D and %25):
//
//   ksnup-journal 2 / kind update|rollback / entry N / target <host folder>
//   identity <the entry's identity> / target-windows <the entry's target>
//   backup <folder> / previous-backup <folder or empty>
//   previous-time <Time before> / time <Time to write>
//   token <the run's token>
//   dir <relative folder>         the next folder number, counted from 0;
//                                 written before the first line that uses it
//   folder <dir>                  a folder the update creates
//   put <dir> <name> <n> <replaces>
//                                 staged file goes in; a file there goes to backup;
//                                 <replaces> is 1 when the plan saw a file there
//   delete <dir> <name> <n>
//   level <dir> <name> <n> <replaces>  the level file, put after all else
//   restore <dir> <name> <n>      (rollback) the kept file goes back in place
//   remove <dir> <name>           (rollback) an added file goes
//   unfolder <dir>                (rollback) an added folder goes when empty
//   end
//   commit                        appended once the staged files are durable
//
// A file is named once, by its folder's number and its name; its staged
// copy is ".ksnup-<token>-<n>" beside it, and the file it replaces is kept
// as "<n>" in the backup folder, n being the file's number in the update.
// Journals of the first version name every file by its whole relative path
// and give the staged and kept paths in full; they are still read (a run
// of an earlier version may have left one, and the record of the last
// update is one), as long as those paths have the same shape.
//
// Every operation can be done again after a crash and ends in the same state,
// so finishing a committed journal is simply doing it all again. A journal
// without its "end" line was torn while it was first written: nothing was
// staged yet.
#ifndef KSNUP_TOOLS_UPDATE_JOURNAL_H_
#define KSNUP_TOOLS_UPDATE_JOURNAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

enum class JournalKind { Update, Rollback };
enum class OpKind { Folder, Put, Delete, Level, Restore, Remove, Unfolder };

struct JournalOp {
  OpKind kind = OpKind::Put;
  std::string relative;
  uint32_t number = 0;    // put, level, delete, restore: the file's number in the update
  bool replaces = false;  // put, level: an old file was there when planned
};

struct Journal {
  JournalKind kind = JournalKind::Update;
  int32_t entry = 0;
  std::string target;         // the host folder, as it really is (no link)
  std::string identity;       // the entry's identity; empty for none
  std::string targetWindows;  // the entry's target as the store held it
  std::string backupFolder;
  std::string previousBackup;
  std::string previousTime;
  std::string time;
  std::string token;          // names the staged files
  std::vector<JournalOp> ops;
  bool committed = false;

  std::string targetPath(const JournalOp& op) const { return target + "/" + op.relative; }
  // The staged copy's name in the folder of `op`, and its whole path.
  std::string stagedName(const JournalOp& op) const { return ".ksnup-" + token + "-" + std::to_string(op.number); }
  std::string stagedPath(const JournalOp& op) const;
  // The name of the kept file in the backup folder.
  static std::string keptName(const JournalOp& op) { return std::to_string(op.number); }
  // Whether the journal belongs to the entry that now has this identity and
  // target: a reused number or a new target inherits nothing.
  bool belongsTo(const std::string& entryIdentity, const std::string& entryTarget) const {
    return identity == entryIdentity && targetWindows == entryTarget;
  }
};

// The journal's text up to and with "end" (the commit line is appended apart).
std::string encodeJournal(const Journal& journal);
inline constexpr std::string_view kCommitLine = "commit\n";
// The journal of a text, or nothing when it is torn (no "end") or not a journal.
std::optional<Journal> decodeJournal(std::string_view text);

// Where the journals of the state folder's updates live.
struct JournalPaths {
  std::string folder;  // <state>/updates
  std::string pending(int32_t entry) const;  // the journal of a run under way
  std::string last(int32_t entry) const;     // the finished update that rollback undoes
  std::string runLock() const;
};
// The folder of the state folder that holds them; empty when there is none.
JournalPaths journalPaths();

// Makes the folder (mode 0700: the journals name the user's files) and the
// folders above it when they are missing; true when it is a folder then.
// An update run and a writing command of the tool make it the same way, so
// both always meet the same run lock file in it.
bool makeJournalFolder(const JournalPaths& paths);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_JOURNAL_H_
