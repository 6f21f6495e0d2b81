// The journal of an update or a rollback: what its commit does, written to
// the state folder and made durable before the first target file changes.
//
// A journal is a text of tab-separated lines (tabs, line feeds, carriage
// returns and '%' inside a field are written as %09, %0A, %0D and %25):
//
//   ksnup-journal 1 / kind update|rollback / entry N / target <host folder>
//   identity <the entry's identity> / target-windows <the entry's target>
//                                 whose update it is (none in journals of
//                                 earlier versions)
//   backup <folder> / previous-backup <folder or empty>
//   previous-time <Time before> / time <Time to write>
//   folder <relative>             a folder the update creates
//   put <relative> <staged> <backup> <replaces>
//                                 staged file goes in; a file there goes to backup;
//                                 <replaces> is 1 when the plan saw a file there
//   delete <relative> <backup>
//   level <relative> <staged> <backup> <replaces>  the level file, put after all else
//   restore <relative> <backup>   (rollback) the backup goes back in place
//   remove <relative>             (rollback) an added file goes
//   unfolder <relative>           (rollback) an added folder goes when empty
//   end
//   commit                        appended once the staged files are durable
//
// The staged and backup fields are paths, but only their last component is
// used: a staged file lies in its target's folder, a kept file in the backup
// folder, and both are reached through those folders' descriptors.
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
  std::string staged;  // put, level
  std::string backup;  // put, delete, level, restore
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
  std::vector<JournalOp> ops;
  bool committed = false;

  std::string targetPath(const JournalOp& op) const { return target + "/" + op.relative; }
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
