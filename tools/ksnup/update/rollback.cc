// The rollback journal of an entry's last update, and its commit.
#include "update/rollback.h"

#include "update/commit.h"
#include "update/file_work.h"
#include "ksnup/update_entry.h"
#include "update/plan.h"
#include "update/run_messages.h"

namespace update {

namespace {

// The entry's identity and target as the store holds them now; false with
// the report failed when the number is not in use.
bool readEntry(Report* report, std::string* identity, std::string* target) {
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  const bool inUse = keyword.readStatus(report->entry) == inUseText;
  *identity = entryIdentityText(keyword.readIdentity(report->entry));
  *target = keyword.readTarget(report->entry).text;
  read.commit();
  if (read.failed()) {
    *report = failed(*report, kMessageRollbackFailed, "the configuration store cannot be read");
    return false;
  }
  if (!inUse) {
    *report = failed(*report, kMessageRollbackFailed,
                     "entry " + std::to_string(report->entry) + " is not in use");
    return false;
  }
  return true;
}

// The rollback journal of the update `last` records: the level file back
// first (a target then never shows the new level beside old files), every
// replaced or deleted file from its kept copy, every added file and folder
// taken away. False with `missing` naming a file the update replaced or
// deleted whose kept copy is gone: without it the rollback would lose data.
bool rollbackOf(const Journal& last, const JournalFolders& folders, Journal* back, std::string* missing) {
  back->kind = JournalKind::Rollback;
  back->entry = last.entry;
  back->target = last.target;
  back->identity = last.identity;
  back->targetWindows = last.targetWindows;
  back->backupFolder = last.backupFolder;
  back->previousTime = last.previousTime;
  back->token = last.token;
  back->committed = true;
  std::vector<JournalOp> files;
  for (const JournalOp& op : last.ops) {
    if (op.kind != OpKind::Put && op.kind != OpKind::Level && op.kind != OpKind::Delete) continue;
    const bool kept = folders.backup.valid() &&
                      stateIn(folders.backup.get(), Journal::keptName(op).c_str()).exists;
    if ((op.kind == OpKind::Delete || op.replaces) && !kept) {
      *missing = op.relative;
      return false;
    }
    JournalOp undo{kept ? OpKind::Restore : OpKind::Remove, op.relative, op.number};
    if (op.kind == OpKind::Level) back->ops.insert(back->ops.begin(), undo);
    else files.push_back(undo);
  }
  back->ops.insert(back->ops.end(), files.begin(), files.end());
  for (auto op = last.ops.rbegin(); op != last.ops.rend(); ++op) {
    if (op->kind == OpKind::Folder) back->ops.push_back({OpKind::Unfolder, op->relative});
  }
  return true;
}

}  // namespace

Report rollbackLocked(Report report, const JournalPaths& paths, const RunOptions& options) {
  std::string identity;
  std::string target;
  if (report.entry < 1 || report.entry > 99) {
    return failed(report, kMessageRollbackFailed, "there is no entry number " + std::to_string(report.entry));
  }
  if (!readEntry(&report, &identity, &target)) return report;
  ksnfs::Result<std::string> text = readRecord(paths.last(report.entry));
  // Only a record that is not there means no update; one that cannot be
  // read may hold the update to roll back.
  if (!text && text.failure().problem != ksnfs::Problem::kFileMissing) {
    return failed(report, kMessageRollbackFailed, "cannot read the record of the update: " + text.failure().message());
  }
  if (!text) {
    report.outcome = Outcome::NothingToDo;
    report.message = "there is no update to roll back";
    return report;
  }
  std::optional<Journal> last = decodeJournal(*text);
  if (!last) {
    return failed(report, kMessageRollbackFailed,
                  "the record \"" + paths.last(report.entry) + "\" cannot be read");
  }
  // The record is of the entry that had this number or this target before:
  // its files are not this entry's to put back.
  if (!last->belongsTo(identity, target)) {
    return failed(report, kMessageRollbackFailed,
                  "no update of this entry to roll back; nothing was changed");
  }
  const JournalFolders folders = openJournalFolders(*last);
  Journal back;
  std::string missing;
  if (!rollbackOf(*last, folders, &back, &missing)) {
    return failed(report, kMessageRollbackFailed,
                  "the kept copy of \"" + missing + "\" is missing from \"" + last->backupFolder +
                      "\"; nothing was changed");
  }
  report.backupFolder = back.backupFolder;
  if (int e = errorOf(writeDurably(paths.pending(report.entry), encodeJournal(back) + std::string(kCommitLine)))) {
    return failed(report, kMessageRollbackFailed,
                  describeError("cannot write the journal", paths.pending(report.entry), e));
  }
  // The journal's name is durable before the first file moves: a power cut
  // could otherwise keep the moves and lose the journal that finishes them.
  if (int e = errorOf(syncPath(paths.folder))) {
    return failed(report, kMessageRollbackFailed, describeError("cannot make durable", paths.folder, e));
  }
  Status done = applyJournal(back, folders, options.checkpoint, &report);
  if (done) done = finishJournal(back, paths, options.checkpoint);
  if (!done) {
    const std::string problem = done.failure().message();
    return failed(report, kMessageRollbackFailed,
                  problem + "; the next run finishes the rollback");
  }
  report.outcome = Outcome::RolledBack;
  return report;
}

}  // namespace update
