// What the update engine hands to the commands that drive it: the plan of an
// update, the options of a run, its progress and its report.
//
// Paths inside these structs are host paths unless the field says Windows;
// `relative` names a file below the source or target folder with '/' between
// its components. The command layer renders all of it (table or JSON); the
// engine never prints.
#ifndef KSNUP_TOOLS_UPDATE_UPDATE_TYPES_H_
#define KSNUP_TOOLS_UPDATE_UPDATE_TYPES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ksnmanifest {
class VerifiedManifest;
}

namespace ksnfs {
class Fd;
}

namespace update {

using ksnfs::Fd;

// Why a file is copied.
// Symlink: a link stands where the file goes; the link itself is replaced
// (and kept in the backup), whatever it points at is never written.
// Damaged: a repair puts back a file that is not what an update placed
// (changed or missing), whatever its time, size or level.
enum class CopyReason { Missing, Newer, Older, SizeDiffers, LevelFile, Symlink, Damaged };
const char* copyReasonName(CopyReason reason);

// What the level files said before anything else was looked at, or why
// they were not looked at.
enum class LevelOutcome {
  NotChecked,        // the plan stopped before the level check
  NoSuchEntry,       // the number names no entry in use
  SignatureRefused,  // the source's signed manifest was refused first
  NoLevelFile,  // the source has no "QPTFIDX": the files alone decide
  // The target has none: it was never installed, so it is never up to date
  // and the files decide; the source's level file is copied with them.
  NoTargetLevelFile,
  SameLevel,    // nothing to do unless forced
  Differs,      // the update goes on
  Malformed,    // a level text is not "V?R?M?": the update stops
  Unreadable,   // the source's level file is there but cannot be read: stops
};
const char* levelOutcomeName(LevelOutcome outcome);

// A file the update copies, named once, below the source and the target
// folder (Plan::sourcePathOf and targetPathOf give its paths).
struct FileCopy {
  std::string relative;
  CopyReason reason = CopyReason::Missing;
  uint64_t size = 0;          // the source's size
  int64_t modifiedSeconds = 0;  // the source's last-write time
  int64_t modifiedNanoseconds = 0;
  uint32_t mode = 0644;       // the source's permission bits
  bool replaces = false;      // a target file is there and goes to the backup
  // The bytes of a file the plan read to decide (the level file, a package
  // list): staged from here, never read again, so what was checked is what
  // goes in place. Null for every other file.
  std::shared_ptr<const std::string> bytes;
};

// Why a target file is deleted.
// Listed: a "DLTF " record of a package list names it. Dropped: an earlier
// update of this entry placed it, and the source no longer has it.
enum class DeletionReason { Listed, Dropped };
const char* deletionReasonName(DeletionReason reason);

struct FileDeletion {
  std::string relative;
  uint64_t size = 0;
  DeletionReason reason = DeletionReason::Listed;
};

// A line of a package list that carries no record the update program knows
// ("XXXX b.dll", a lower-case "mbrf b.dll"): the update goes on without it,
// and the plan names it so that its author learns of it.
struct UnknownRecord {
  std::string list;  // the list's host path
  uint64_t line = 0;  // counted from 1
  std::string text;   // the line without its CR LF
};

// A folder of an entry in both its forms: as the store holds it and where
// the drive map puts it on this host. Each is made once, when the plan
// maps the entry's text; nothing rebuilds one from the other.
struct EntryFolder {
  std::string windows;  // "C:\\Kestrin\\Help"
  std::string host;     // "/home/u/.config/kestrin/drives/c/Kestrin/Help"
};

// What the plan found of the source's signed manifest.
struct SourceSignature {
  bool required = false;  // the entry requires one
  bool verified = false;  // it checked out: the fields below are its own
  std::string keyId;
  uint64_t sequence = 0;
  int64_t expires = 0;       // seconds since 1970
  uint64_t lastApplied = 0;  // the sequence last applied to the entry; 0 for none
  std::string problem;       // why it was refused: a short name ("expired"), or empty
  // The entry's policy, as the store holds it.
  std::string signedName;           // empty: any name is taken
  uint32_t signaturesRequired = 1;
  uint32_t freshnessHours = 0;      // 0: no timestamp needed
  // What vouched for the source, when it checked out.
  std::string name;                 // the manifest's part name; empty for none
  std::vector<std::string> signers; // distinct trusted keys that signed it
  int64_t timestampMade = 0;        // 0 when no timestamp was asked for
  int64_t timestampExpires = 0;
  // What the record of applied sequences becomes once this source is in
  // place: per key id, the sequence and the manifest's hash.
  std::vector<std::pair<std::string, std::pair<uint64_t, std::string>>> appliedAfter;
  // The warnings of the signature check, also in the plan's; an update
  // run writes them to the message log.
  std::vector<std::string> warnings;
};

struct Plan {
  int32_t entry = 0;
  std::string description;
  EntryFolder source;
  EntryFolder target;
  std::string identity;  // the entry's, as the store holds it; empty for none
  // The source and target folders, each opened once by its path: everything
  // below them is reached through these descriptors. The target's is null
  // while the target folder does not exist.
  std::shared_ptr<const Fd> sourceFolder;
  std::shared_ptr<const Fd> targetFolder;
  uint32_t attributes = 0;
  bool forced = false;
  bool repair = false;  // files the record says are damaged are copied too
  bool held = false;    // the entry is held: only a forced update of it by number runs
  bool removeDropped = false;  // the entry removes the files its source dropped

  LevelOutcome level = LevelOutcome::NotChecked;
  int32_t levelResult = -1;  // checkProductLevel's result, -1 when not called

  std::vector<FileCopy> copies;  // the level file, when copied, comes last
  std::vector<FileDeletion> deletions;
  std::vector<std::string> newFolders;  // relative, parents before children
  std::vector<std::string> skipped;     // source names that cannot be updated, with why
  std::vector<std::string> warnings;    // what the administrator should know, in words
  std::vector<UnknownRecord> unknownRecords;  // in list order, then line order

  int64_t netByteTotal = 0;   // PiUpEntry's totals of the counted files
  int64_t fullByteTotal = 0;
  uint64_t bytesToCopy = 0;
  uint64_t spaceNeeded = 0;   // staged copies live beside the old files until the commit
  uint64_t spaceFree = 0;

  SourceSignature signature;
  // The verified manifest of a signed source: the truth every copied file is
  // measured against. Null for an entry that does not require one.
  std::shared_ptr<const ksnmanifest::VerifiedManifest> manifest;

  // An interrupted run of this entry left a journal; a run finishes it first,
  // so its plan may differ from this one.
  bool journalPending = false;

  // Set when the update cannot go on; nothing has been touched.
  std::string refusal;

  bool refused() const { return !refusal.empty(); }
  // Where a file named relative to the folders lies on this host.
  std::string sourcePathOf(std::string_view relative) const { return joined(source.host, relative); }
  std::string targetPathOf(std::string_view relative) const { return joined(target.host, relative); }
  bool nothingToDo() const { return !refused() && copies.empty() && deletions.empty(); }

 private:
  static std::string joined(const std::string& folder, std::string_view relative) {
    std::string path;
    path.reserve(folder.size() + 1 + relative.size());
    return path.append(folder).append(1, '/').append(relative);
  }
};

struct Progress {
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  double seconds = 0;
};

// How the staged files are made durable before the commit.
enum class Durability {
  Measured,   // one syncfs for many files, one fsync each for a few (kFilesPerSyncfs)
  OneSyncfs,  // one syncfs of the target's file system
  FsyncEach,  // one fsync per staged file and folder
};

struct RunOptions {
  bool force = false;                    // go on at the same level
  bool repair = false;                   // also put back what the record says is damaged
  bool evenIfHeld = false;               // run a held entry too (update N --force)
  bool keepOnCallbackFailure = false;    // keep the update when the post-update callback fails
  unsigned workers = 0;                  // copy threads; 0 picks from the machine
  Durability durability = Durability::Measured;
  std::function<void(const Progress&)> progress;  // called from the calling thread
  // Called at every step of staging and commit, possibly from copy threads;
  // a test driver stops the process there.
  std::function<void(std::string_view step)> checkpoint;
};

enum class Outcome {
  Updated,      // every file is in place
  NothingToDo,  // the target was up to date (or at the same level)
  Failed,       // the target is as it was, or a journal waits to be finished
  Vetoed,       // the pre-update callback said no; nothing was touched
  LockHeld,     // another program or another run holds the update lock
  RolledBack,   // rollback: the target is back as it was before the last update
  Held,         // the entry is held; nothing was looked at or changed
};
const char* outcomeName(Outcome outcome);

struct Report {
  int32_t entry = 0;
  Outcome outcome = Outcome::Failed;
  std::string message;  // why it failed, in words; empty on success
  std::vector<std::string> copied;   // relative
  std::vector<std::string> deleted;
  std::vector<std::string> restored;  // rollback: put back from the backup
  std::vector<std::string> removed;   // rollback: added files taken away
  std::vector<std::string> replacedWhileOpen;  // another process had the old file open
  std::vector<std::string> finishedJournals;   // interrupted runs finished first
  uint64_t bytesCopied = 0;
  double seconds = 0;
  std::string backupFolder;  // where the replaced and deleted files are kept

  bool succeeded() const {
    return outcome == Outcome::Updated || outcome == Outcome::NothingToDo ||
           outcome == Outcome::RolledBack || outcome == Outcome::Held;
  }
};

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_UPDATE_TYPES_H_
