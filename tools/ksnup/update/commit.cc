// The commit of a journal, its undoing before the commit point, and the
// finishing step that writes the Time and keeps the record for rollback.
#include "update/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "update/file_work.h"
#include "update/placed_files.h"
#include "update/parallel.h"
#include "update/plan.h"
#include "ksnup/update_entry.h"

namespace update {
namespace {

void step(const Checkpoint& checkpoint, std::string_view name) {
  if (checkpoint) checkpoint(name);
}

// A file that another process has open cannot be given a write lease. A
// link is never opened.
bool openElsewhere(int folder, const std::string& name) {
  const Result<Fd> fd = openIn(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return false;
  if (kernel().fcntl(fd->get(), F_SETLEASE, F_WRLCK) != 0) return errno == EAGAIN;
  kernel().fcntl(fd->get(), F_SETLEASE, F_UNLCK);
  return false;
}

// One journal operation on its file: the folder that holds it (entered
// below the target without following a link) and its name there.
struct OpFile {
  int folder = -1;
  std::string name;
  std::string kept;  // its name in the backup folder
};

// Enters the folder of `op`.
Status enterFolderOf(const Journal& journal, const JournalFolders& folders, const JournalOp& op,
                     FolderCursor* cursor, OpFile* file, int* error) {
  const NameInFolder parts = splitRelative(op.relative);
  file->name = parts.name;
  file->kept = Journal::keptName(op);
  *error = 0;
  if (!folders.target) {
    *error = ENOENT;
    return failure(Problem::kWriteFailed, "the target folder \"" + journal.target + "\" is not there", ENOENT);
  }
  const Result<int> entered = cursor->enter(parts.folder);
  *error = errorOf(entered);
  if (entered) {
    file->folder = *entered;
    return Done{};
  }
  if (*error == ELOOP) {
    return failure(Problem::kUnsupportedFile,
                   "the folder of \"" + journal.targetPath(op) + "\" is reached through a symlink, which is never followed",
                   *error);
  }
  return callFailure(Problem::kWriteFailed, "cannot enter the folder of", journal.targetPath(op), *error);
}

// Keeps the file of `file` in the backup folder by a hard link; a kept copy
// there already (the staging linked it, or this is done again) is the one
// to keep. 0 or errno.
int keepInBackup(const JournalFolders& folders, const OpFile& file) {
  const int e = errorOf(linkIn(file.folder, file.name, folders.backup.get(), file.kept));
  return e == EEXIST ? 0 : e;
}

// Puts a staged file in place; a file already there goes to the backup
// first by a hard link, so no moment exists without a target file. A link
// standing there is itself kept and replaced. Right after the staging
// (`justStaged`) nothing was put in place yet: a file the plan saw nowhere
// goes in without a look, by a rename that fails when one came since, and
// only then is that one looked at and kept.
Status putInPlace(const Journal& journal, const JournalFolders& folders, const JournalOp& op,
                  FolderCursor* cursor, bool justStaged, Report* report) {
  OpFile file;
  int error = 0;
  if (Status done = enterFolderOf(journal, folders, op, cursor, &file, &error); !done) return done;
  const std::string staged = journal.stagedName(op);
  if (justStaged && !op.replaces) {
    const int e = errorOf(renameIn(file.folder, staged, file.folder, file.name, RENAME_NOREPLACE));
    if (e == 0) {
      report->copied.push_back(op.relative);
      return Done{};
    }
    if (e == ENOENT) return Done{};  // the staged file is gone: nothing to put in place
    // EEXIST: a file came; EINVAL: the file system cannot refuse to replace.
    if (e != EEXIST && e != EINVAL) return callFailure(Problem::kWriteFailed, "cannot put in place", journal.targetPath(op), e);
  } else if (!justStaged && !stateIn(file.folder, staged.c_str()).exists) {
    return Done{};  // done before the crash
  }
  const FileState old = stateIn(file.folder, file.name.c_str());
  const std::string target = journal.targetPath(op);
  if (old.exists) {
    if (int e = keepInBackup(folders, file)) return callFailure(Problem::kWriteFailed, "cannot keep", target, e);
  }
  if (old.isFile && openElsewhere(file.folder, file.name)) report->replacedWhileOpen.push_back(op.relative);
  const int e = errorOf(renameIn(file.folder, staged, file.folder, file.name));
  if (e == ENOENT && justStaged) return Done{};  // the staged file is gone: nothing to put in place
  if (e != 0) return callFailure(Problem::kWriteFailed, "cannot put in place", target, e);
  report->copied.push_back(op.relative);
  return Done{};
}

Status deleteTarget(const Journal& journal, const JournalFolders& folders, const JournalOp& op,
                    FolderCursor* cursor, Report* report) {
  OpFile file;
  int error = 0;
  if (Status entered = enterFolderOf(journal, folders, op, cursor, &file, &error); !entered) {
    // Nothing of the update's below a folder that is gone or became a link.
    return error == ENOENT || error == ENOTDIR || error == ELOOP ? Status(Done{}) : entered;
  }
  const FileState old = stateIn(file.folder, file.name.c_str());
  if (!old.exists) return Done{};
  const std::string target = journal.targetPath(op);
  if (int e = keepInBackup(folders, file)) return callFailure(Problem::kWriteFailed, "cannot keep", target, e);
  if (old.isFile && openElsewhere(file.folder, file.name)) report->replacedWhileOpen.push_back(op.relative);
  if (int e = errorOf(removeIn(file.folder, file.name))) {
    return callFailure(Problem::kWriteFailed, "cannot delete", target, e);
  }
  report->deleted.push_back(op.relative);
  return Done{};
}

Status restoreKept(const Journal& journal, const JournalFolders& folders, const JournalOp& op,
                   FolderCursor* cursor, Report* report) {
  OpFile file;
  int error = 0;
  if (Status done = enterFolderOf(journal, folders, op, cursor, &file, &error); !done) return done;
  if (!stateIn(folders.backup.get(), file.kept.c_str()).exists) return Done{};
  if (int e = errorOf(renameIn(folders.backup.get(), file.kept, file.folder, file.name))) {
    return callFailure(Problem::kWriteFailed, "cannot restore", journal.targetPath(op), e);
  }
  report->restored.push_back(op.relative);
  return Done{};
}

Status removeAdded(const Journal& journal, const JournalFolders& folders, const JournalOp& op,
                   FolderCursor* cursor, Report* report) {
  OpFile file;
  int error = 0;
  if (Status entered = enterFolderOf(journal, folders, op, cursor, &file, &error); !entered) {
    return error == ENOENT ? Status(Done{}) : entered;
  }
  if (!stateIn(file.folder, file.name.c_str()).exists) return Done{};
  if (int e = errorOf(removeIn(file.folder, file.name))) {
    return callFailure(Problem::kWriteFailed, "cannot remove", journal.targetPath(op), e);
  }
  report->removed.push_back(op.relative);
  return Done{};
}

// Removes a folder an update added, when it is empty; one someone filled
// meanwhile stays.
int removeAddedFolder(const JournalFolders& folders, const std::string& relative) {
  // The target folder itself stays, empty: it is still the entry's target.
  if (!folders.target || relative.empty()) return 0;
  const NameInFolder parts = splitRelative(relative);
  const Result<Fd> parent = openFolderBelow(folders.target->get(), parts.folder);
  if (int e = errorOf(parent)) return e == ENOENT || e == ENOTDIR || e == ELOOP ? 0 : e;
  const int e = errorOf(removeFolderIn(parent->get(), parts.name));
  return e == ENOENT || e == ENOTEMPTY || e == EEXIST || e == ENOTDIR ? 0 : e;
}

// fsync of every touched folder below the target, side by side, and of the
// backup folder.
Status syncFolders(const Journal& journal, const JournalFolders& folders, const std::set<std::string>& touched) {
  std::vector<std::string> list(touched.begin(), touched.end());
  std::mutex mutex;
  std::optional<Failure> problem;
  forEachInParallel(list.size(), workersFor(list.size()), [&](std::size_t i) {
    const Result<Fd> folder = openFolderBelow(folders.target->get(), list[i]);
    int e = errorOf(folder);
    if (e == ENOENT) return true;  // gone, and what it held with it
    if (e == 0) e = retryOnInterrupt([&] { return kernel().fsync(folder->get()); });
    if (e != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      problem = callFailure(Problem::kWriteFailed, "cannot make durable the folder", joinRelative(journal.target, list[i]), e);
      return false;
    }
    return true;
  });
  if (problem) return *problem;
  if (folders.backup.valid()) {
    if (int e = retryOnInterrupt([&] { return kernel().fsync(folders.backup.get()); })) {
      return callFailure(Problem::kWriteFailed, "cannot make durable the folder", journal.backupFolder, e);
    }
  }
  return Done{};
}

Status syncFolderOf(const Journal& journal, const JournalFolders& folders, const JournalOp& op) {
  std::set<std::string> one{std::string(folderOfRelative(op.relative))};
  JournalFolders targetOnly{folders.target, Fd(), Fd()};
  return syncFolders(journal, targetOnly, one);
}

}  // namespace

JournalFolders openJournalFolders(const Journal& journal, std::shared_ptr<const Fd> target) {
  JournalFolders folders;
  if (target != nullptr) {
    folders.target = std::move(target);
  } else {
    if (Result<Fd> opened = openFolderAt(journal.target)) folders.target = std::make_shared<Fd>(std::move(*opened));
  }
  if (journal.backupFolder.empty()) return folders;
  if (Result<Fd> parent = openFolderAt(parentOf(journal.backupFolder))) {
    folders.backupParent = std::move(*parent);
    if (Result<Fd> backup = openFolderBelow(folders.backupParent.get(), baseNameOf(journal.backupFolder))) {
      folders.backup = std::move(*backup);
    }
  }
  return folders;
}

bool writeEntryTime(int32_t entry, const std::string& time) {
  if (entry < 1 || time.empty()) return true;
  PiUpKeyword keyword(0);
  StoreTransaction write(StoreTransaction::kWrite);
  keyword.writeTime(ConfigString(time), entry);
  const bool written = keyword.readTime(entry) == time;
  write.commit();
  return written && !write.failed();
}

namespace {

// A journal's operations in the order the commit does them: a rollback puts
// the level file back first, so that a target never shows the new level
// beside old files; an update puts it in place last.
struct CommitOrder {
  std::vector<const JournalOp*> first;  // a rollback's level file
  std::vector<const JournalOp*> files;  // side by side
  std::vector<const JournalOp*> added;  // folders to take away, children first
  const JournalOp* level = nullptr;     // an update's level file
};

CommitOrder commitOrderOf(const Journal& journal) {
  CommitOrder order;
  for (const JournalOp& op : journal.ops) {
    switch (op.kind) {
      case OpKind::Folder: break;  // made while staging
      case OpKind::Level: order.level = &op; break;
      case OpKind::Unfolder: order.added.push_back(&op); break;
      default:
        if (journal.kind == JournalKind::Rollback && op.relative == kLevelFileName) {
          order.first.push_back(&op);
        } else {
          order.files.push_back(&op);
        }
    }
  }
  return order;
}

// Does single operations of a journal, from several threads at once,
// gathering what they did in one report and keeping the first failure.
class OpRunner {
 public:
  OpRunner(const Journal& journal, const JournalFolders& folders, const Checkpoint& checkpoint,
           bool justStaged, Report* report)
      : journal_(journal), folders_(folders), checkpoint_(checkpoint), justStaged_(justStaged), report_(report) {}

  bool apply(const JournalOp& op, FolderCursor* cursor) {
    Report mine;
    Status problem = Done{};
    switch (op.kind) {
      case OpKind::Put: problem = putInPlace(journal_, folders_, op, cursor, justStaged_, &mine); break;
      case OpKind::Delete: problem = deleteTarget(journal_, folders_, op, cursor, &mine); break;
      case OpKind::Restore: problem = restoreKept(journal_, folders_, op, cursor, &mine); break;
      case OpKind::Remove: problem = removeAdded(journal_, folders_, op, cursor, &mine); break;
      default: break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!problem) {
        if (!firstProblem_) firstProblem_ = problem.failure();
        return false;
      }
      for (List list : kLists) {
        (report_->*list).insert((report_->*list).end(), (mine.*list).begin(), (mine.*list).end());
      }
    }
    stepDone();
    return true;
  }
  void stepDone() {
    const std::size_t done = done_.fetch_add(1) + 1;
    if (checkpoint_) checkpoint_("commit-" + std::to_string(done));  // named only when someone listens
  }
  // Reports list files in name order, however the threads met them.
  void sortReport() {
    for (List list : kLists) std::sort((report_->*list).begin(), (report_->*list).end());
  }
  Failure firstProblem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstProblem_.value_or(failure(Problem::kWriteFailed, "the commit stopped"));
  }

 private:
  using List = std::vector<std::string> Report::*;
  static constexpr List kLists[] = {&Report::copied, &Report::deleted, &Report::restored,
                                    &Report::removed, &Report::replacedWhileOpen};
  const Journal& journal_;
  const JournalFolders& folders_;
  const Checkpoint& checkpoint_;
  const bool justStaged_;
  Report* report_;
  std::mutex mutex_;  // guards the report's lists and the first problem
  std::optional<Failure> firstProblem_;
  std::atomic<std::size_t> done_{0};
};

}  // namespace

Status applyJournal(const Journal& journal, const JournalFolders& folders, const Checkpoint& checkpoint,
                    Report* report, bool justStaged) {
  if (!folders.target) return failure(Problem::kWriteFailed, "the target folder \"" + journal.target + "\" cannot be opened");
  const CommitOrder order = commitOrderOf(journal);
  if ((!order.files.empty() || !order.first.empty() || order.level != nullptr) && !folders.backup.valid()) {
    // A rollback's backup folder goes only once every kept copy is back:
    // one that is gone left only the journal's removal to do.
    if (journal.kind == JournalKind::Rollback && !stateOfPath(journal.backupFolder).exists) return Done{};
    return failure(Problem::kWriteFailed, "the backup folder \"" + journal.backupFolder + "\" cannot be opened");
  }
  OpRunner runner(journal, folders, checkpoint, justStaged, report);
  FolderCursor cursor(folders.target->get());
  for (const JournalOp* op : order.first) {
    if (!runner.apply(*op, &cursor)) return runner.firstProblem();
    if (Status done = syncFolderOf(journal, folders, *op); !done) return done;
  }
  // Renames in different folders do not wait for each other: each thread
  // takes a run of one folder's files (parallel.h), and keeps that folder
  // open for the next file.
  const std::vector<std::vector<std::size_t>> runs =
      runsByFolder(order.files.size(), [&](std::size_t i) { return folderOfRelative(order.files[i]->relative); });
  if (!forEachInParallelWith(
          runs.size(), workersFor(runs.size()), [&] { return FolderCursor(folders.target->get()); },
          [&](FolderCursor& mine, std::size_t run) {
            for (std::size_t i : runs[run]) {
              if (!runner.apply(*order.files[i], &mine)) return false;
            }
            return true;
          })) {
    return runner.firstProblem();
  }
  runner.sortReport();
  std::set<std::string> touched;
  for (const JournalOp* op : order.files) touched.emplace(folderOfRelative(op->relative));
  for (const JournalOp* op : order.added) {
    if (int e = removeAddedFolder(folders, op->relative)) {
      return callFailure(Problem::kWriteFailed, "cannot remove the folder", journal.targetPath(*op), e);
    }
    touched.emplace(folderOfRelative(op->relative));
    runner.stepDone();
  }
  // One fsync per touched folder, side by side: as fast as one syncfs here
  // (bench/update_bench), and it does not wait for other programs' writes.
  if (Status done = syncFolders(journal, folders, touched); !done) return done;
  step(checkpoint, "folders-durable");
  if (order.level != nullptr) {
    if (Status done = putInPlace(journal, folders, *order.level, &cursor, justStaged, report); !done) return done;
    if (Status done = syncFolderOf(journal, folders, *order.level); !done) return done;
    step(checkpoint, "level-file");
  }
  return Done{};
}

Status undoStaging(const Journal& journal, const JournalFolders& folders) {
  std::optional<Failure> problem;
  auto failed = [&](const std::string& what, const std::string& path, int error) {
    if (!problem) problem = callFailure(Problem::kWriteFailed, what, path, error);
  };
  if (folders.target) {
    FolderCursor cursor(folders.target->get());
    for (const JournalOp& op : journal.ops) {
      if (op.kind != OpKind::Put && op.kind != OpKind::Level) continue;
      const Result<int> folder = cursor.enter(folderOfRelative(op.relative));
      int error = errorOf(folder);
      if (folder) error = errorOf(removeIn(*folder, journal.stagedName(op)));
      if (error != 0 && error != ENOENT) failed("cannot remove the staged file", journal.stagedPath(op), error);
    }
  }
  if (folders.backupParent.valid()) {
    if (int e = errorOf(removeTreeIn(folders.backupParent.get(), baseNameOf(journal.backupFolder)))) {
      failed("cannot remove the backup folder", journal.backupFolder, e);
    }
  }
  // Children before parents; a folder someone filled meanwhile stays.
  for (auto op = journal.ops.rbegin(); op != journal.ops.rend(); ++op) {
    if (op->kind != OpKind::Folder) continue;
    if (op->relative.empty()) {
      // The target folder the staging made, when still empty.
      const Result<Fd> parent = openFolderAt(parentOf(journal.target));
      int e = errorOf(parent);
      if (e == 0) e = errorOf(removeFolderIn(parent->get(), baseNameOf(journal.target)));
      if (e != 0 && e != ENOENT && e != ENOTEMPTY && e != EEXIST) failed("cannot remove the folder", journal.target, e);
    } else if (int e = removeAddedFolder(folders, op->relative)) {
      failed("cannot remove the folder", journal.targetPath(*op), e);
    }
  }
  if (problem) return *problem;
  return Done{};
}

Status finishJournal(const Journal& journal, const JournalPaths& paths, const Checkpoint& checkpoint) {
  const std::string pending = paths.pending(journal.entry);
  if (journal.kind == JournalKind::Update) {
    if (!journal.previousBackup.empty() && journal.previousBackup != journal.backupFolder) {
      if (int e = errorOf(removeFolderTree(journal.previousBackup))) {
        return callFailure(Problem::kWriteFailed, "cannot remove the earlier backup folder", journal.previousBackup, e);
      }
    }
    if (!writeEntryTime(journal.entry, journal.time)) {
      return failure(Problem::kStoreFailed, "the entry's Time could not be written to the store");
    }
    step(checkpoint, "time-written");
    // Before the journal becomes the record: a run killed in between is
    // finished again, and the promotion with it.
    if (Status done = promotePlacedRecord(paths, journal.entry); !done) return done;
    if (int e = errorOf(renameFile(pending, paths.last(journal.entry)))) {
      return callFailure(Problem::kWriteFailed, "cannot keep the record of the update", pending, e);
    }
  } else {
    if (!writeEntryTime(journal.entry, journal.previousTime)) {
      return failure(Problem::kStoreFailed, "the entry's earlier Time could not be written back to the store");
    }
    if (Status done = restorePlacedRecord(paths, journal.entry); !done) return done;
    if (int e = errorOf(removeFile(paths.last(journal.entry)))) {
      return callFailure(Problem::kWriteFailed, "cannot remove the record of the update", paths.last(journal.entry), e);
    }
    // Until the kept copies are gone the journal stays: a backup folder left
    // behind would be nobody's to remove.
    if (!journal.backupFolder.empty()) {
      if (int e = errorOf(removeFolderTree(journal.backupFolder))) {
        return callFailure(Problem::kWriteFailed, "cannot remove the backup folder", journal.backupFolder, e);
      }
    }
    if (int e = errorOf(removeFile(pending))) return callFailure(Problem::kWriteFailed, "cannot remove the journal", pending, e);
  }
  if (int e = errorOf(syncPath(paths.folder))) return callFailure(Problem::kWriteFailed, "cannot make durable", paths.folder, e);
  step(checkpoint, "finished");
  return Done{};
}

std::string timeNow() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

}  // namespace update
