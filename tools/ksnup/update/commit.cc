// The commit of a journal, its undoing before the commit point, and the
// finishing step that writes the Time and keeps the record for rollback.
#include "commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "file_ops.h"
#include "placed_files.h"
#include "parallel.h"
#include "plan.h"
#include "ksnup/update_entry.h"

namespace update {
namespace {

void step(const Checkpoint& checkpoint, std::string_view name) {
  if (checkpoint) checkpoint(name);
}

// A file that another process has open cannot be given a write lease.
bool openElsewhere(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return false;
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) return errno == EAGAIN;
  ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return false;
}

// Puts a staged file in place; a file already there goes to the backup
// first by a hard link, so no moment exists without a target file.
std::string putInPlace(const Journal& journal, const JournalOp& op, Report* report) {
  const std::string target = journal.targetPath(op);
  if (!stateOfPath(op.staged).exists) return {};  // done before the crash
  FileState old = stateOfPath(target);
  if (old.exists && !stateOfPath(op.backup).exists) {
    if (int e = linkFile(target, op.backup)) return describeError("cannot keep", target, e);
  }
  if (old.exists && openElsewhere(target)) report->replacedWhileOpen.push_back(op.relative);
  if (int e = renameFile(op.staged, target)) return describeError("cannot put in place", target, e);
  report->copied.push_back(op.relative);
  return {};
}

std::string deleteTarget(const Journal& journal, const JournalOp& op, Report* report) {
  const std::string target = journal.targetPath(op);
  if (!stateOfPath(target).exists) return {};
  if (!stateOfPath(op.backup).exists) {
    if (int e = linkFile(target, op.backup)) return describeError("cannot keep", target, e);
  }
  if (openElsewhere(target)) report->replacedWhileOpen.push_back(op.relative);
  if (int e = removeFile(target)) return describeError("cannot delete", target, e);
  report->deleted.push_back(op.relative);
  return {};
}

std::string syncFolders(const std::set<std::string>& folders) {
  std::vector<std::string> list(folders.begin(), folders.end());
  std::mutex mutex;
  std::string problem;
  forEachInParallel(list.size(), workersFor(list.size()), [&](std::size_t i) {
    if (!stateOfPath(list[i]).isFolder) return true;
    if (int e = syncPath(list[i])) {
      std::lock_guard<std::mutex> lock(mutex);
      problem = describeError("cannot make durable the folder", list[i], e);
      return false;
    }
    return true;
  });
  return problem;
}

}  // namespace

bool writeEntryTime(int32_t entry, const std::string& time) {
  if (entry < 1 || time.empty()) return true;
  PiUpKeyword keyword(0);
  StoreTransaction write(StoreTransaction::kWrite);
  keyword.writeTime(ConfigString(time), entry);
  const bool written = keyword.readTime(entry) == time;
  write.commit();
  return written && !write.failed();
}

std::string applyJournal(const Journal& journal, const Checkpoint& checkpoint, Report* report) {
  // A rollback puts the level file back first, so that a target never shows
  // the new level beside old files; an update puts it in place last.
  std::vector<const JournalOp*> first;
  std::vector<const JournalOp*> files;
  std::vector<const JournalOp*> folders;
  const JournalOp* level = nullptr;
  for (const JournalOp& op : journal.ops) {
    switch (op.kind) {
      case OpKind::Folder: break;  // made while staging
      case OpKind::Level: level = &op; break;
      case OpKind::Unfolder: folders.push_back(&op); break;
      default:
        if (journal.kind == JournalKind::Rollback && op.relative == kLevelFileName) {
          first.push_back(&op);
        } else {
          files.push_back(&op);
        }
    }
  }
  std::mutex mutex;  // guards the report's lists and the first problem
  std::string firstProblem;
  std::atomic<std::size_t> done{0};
  auto apply = [&](const JournalOp& op) {
    const std::string target = journal.targetPath(op);
    Report mine;
    std::string problem;
    switch (op.kind) {
      case OpKind::Put: problem = putInPlace(journal, op, &mine); break;
      case OpKind::Delete: problem = deleteTarget(journal, op, &mine); break;
      case OpKind::Restore:
        if (stateOfPath(op.backup).exists) {
          if (int e = renameFile(op.backup, target)) problem = describeError("cannot restore", target, e);
          else mine.restored.push_back(op.relative);
        }
        break;
      case OpKind::Remove:
        if (stateOfPath(target).exists) {
          if (int e = removeFile(target)) problem = describeError("cannot remove", target, e);
          else mine.removed.push_back(op.relative);
        }
        break;
      default: break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!problem.empty()) {
        if (firstProblem.empty()) firstProblem = problem;
        return false;
      }
      using List = std::vector<std::string> Report::*;
      for (List list : {&Report::copied, &Report::deleted, &Report::restored, &Report::removed,
                        &Report::replacedWhileOpen}) {
        (report->*list).insert((report->*list).end(), (mine.*list).begin(), (mine.*list).end());
      }
    }
    step(checkpoint, "commit-" + std::to_string(done.fetch_add(1) + 1));
    return true;
  };
  for (const JournalOp* op : first) {
    if (!apply(*op)) return firstProblem;
    const std::string folder = parentOf(journal.targetPath(*op));
    if (int e = syncPath(folder)) return describeError("cannot make durable the folder", folder, e);
  }
  // Renames in different folders do not wait for each other.
  if (!forEachInParallel(files.size(), workersFor(files.size()),
                         [&](std::size_t i) { return apply(*files[i]); })) {
    return firstProblem;
  }
  // Reports list files in name order, however the threads met them.
  for (auto* list : {&report->copied, &report->deleted, &report->restored, &report->removed,
                     &report->replacedWhileOpen}) {
    std::sort(list->begin(), list->end());
  }
  std::set<std::string> touched;
  for (const JournalOp* op : files) touched.insert(parentOf(journal.targetPath(*op)));
  // Children before parents, as the journal lists them.
  for (const JournalOp* op : folders) {
    const std::string target = journal.targetPath(*op);
    if (int e = removeFolder(target)) return describeError("cannot remove the folder", target, e);
    touched.insert(parentOf(target));
    step(checkpoint, "commit-" + std::to_string(done.fetch_add(1) + 1));
  }
  if (!journal.backupFolder.empty()) touched.insert(journal.backupFolder);
  // One fsync per touched folder, side by side: as fast as one syncfs here
  // (bench/update_bench), and it does not wait for other programs' writes.
  if (std::string p = syncFolders(touched); !p.empty()) return p;
  step(checkpoint, "folders-durable");
  if (level != nullptr) {
    if (std::string p = putInPlace(journal, *level, report); !p.empty()) return p;
    const std::string folder = parentOf(journal.targetPath(*level));
    if (int e = syncPath(folder)) return describeError("cannot make durable the folder", folder, e);
    step(checkpoint, "level-file");
  }
  return {};
}

void undoStaging(const Journal& journal) {
  for (const JournalOp& op : journal.ops) {
    if (op.kind == OpKind::Put || op.kind == OpKind::Level) removeFile(op.staged);
  }
  if (!journal.backupFolder.empty()) removeTree(journal.backupFolder);
  // Children before parents; a folder someone filled meanwhile stays.
  for (auto op = journal.ops.rbegin(); op != journal.ops.rend(); ++op) {
    if (op->kind == OpKind::Folder) removeFolder(journal.targetPath(*op));
  }
}

std::string finishJournal(const Journal& journal, const JournalPaths& paths,
                          const Checkpoint& checkpoint) {
  const std::string pending = paths.pending(journal.entry);
  if (journal.kind == JournalKind::Update) {
    if (!journal.previousBackup.empty() && journal.previousBackup != journal.backupFolder) {
      if (int e = removeTree(journal.previousBackup)) {
        return describeError("cannot remove the earlier backup folder", journal.previousBackup, e);
      }
    }
    if (!writeEntryTime(journal.entry, journal.time)) {
      return "the entry's Time could not be written to the store";
    }
    step(checkpoint, "time-written");
    // Before the journal becomes the record: a run killed in between is
    // finished again, and the promotion with it.
    if (std::string p = promotePlacedRecord(paths, journal.entry); !p.empty()) return p;
    if (int e = renameFile(pending, paths.last(journal.entry))) {
      return describeError("cannot keep the record of the update", pending, e);
    }
  } else {
    if (!writeEntryTime(journal.entry, journal.previousTime)) {
      return "the entry's earlier Time could not be written back to the store";
    }
    if (std::string p = restorePlacedRecord(paths, journal.entry); !p.empty()) return p;
    if (int e = removeFile(paths.last(journal.entry))) {
      return describeError("cannot remove the record of the update", paths.last(journal.entry), e);
    }
    if (!journal.backupFolder.empty()) removeTree(journal.backupFolder);
    if (int e = removeFile(pending)) return describeError("cannot remove the journal", pending, e);
  }
  if (int e = syncPath(paths.folder)) return describeError("cannot make durable", paths.folder, e);
  step(checkpoint, "finished");
  return {};
}

std::string timeNow() { return std::to_string(static_cast<long long>(std::time(nullptr))); }

}  // namespace update
