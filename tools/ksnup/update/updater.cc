// The run of an update, its rollback and the recovery of interrupted runs.
#include "updater.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commit.h"
#include "file_ops.h"
#include "file_stage.h"
#include "journal.h"
#include "parallel.h"
#include "ksnup/engine.h"
#include "ksnup/update_entry.h"
#include "plan.h"
#include "run_lock.h"

namespace update {
namespace {

constexpr int32_t kMessageUpdateFailed = 4300;
constexpr int32_t kMessageVetoed = 4301;
constexpr int32_t kMessagePostCallbackFailed = 4302;
constexpr int32_t kMessageNotStarted = 4303;
constexpr int32_t kMessageRollbackFailed = 4304;
constexpr int32_t kMessageRecovered = 4305;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void step(const RunOptions& options, std::string_view name) {
  if (options.checkpoint) options.checkpoint(name);
}

Report failed(Report report, int32_t messageNumber, const std::string& why,
              Outcome outcome = Outcome::Failed) {
  report.outcome = outcome;
  report.message = why;
  logMessageWithTwoInserts(messageNumber, std::to_string(report.entry).c_str(), why.c_str());
  return report;
}

// Writing a file past RLIMIT_FSIZE must fail the copy, not end the process.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_);
  }
  ~IgnoreFileSizeSignal() { sigaction(SIGXFSZ, &previous_, nullptr); }
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  struct sigaction previous_ {};
};

// The entry's callback library, loaded for one run and freed at its end.
class CallbackLibrary {
 public:
  CallbackLibrary() = default;
  ~CallbackLibrary() {
    if (module_ != nullptr) freeCallbackLibrary(module_);
  }
  CallbackLibrary(const CallbackLibrary&) = delete;
  CallbackLibrary& operator=(const CallbackLibrary&) = delete;

  // False when the entry names a library that cannot be loaded.
  bool load(int32_t entryNumber, std::string* name) {
    PiUpEntry entry;
    entry.setEntryNumber(entryNumber);
    {
      StoreTransaction read(StoreTransaction::kRead);
      *name = entry.readCallbackDLL(entryNumber).text;
      read.commit();
      if (read.failed()) {
        *name = "(the store cannot be read)";
        return false;
      }
    }
    if (name->empty()) return true;
    module_ = loadCallbackLibrary(&entry);
    return module_ != nullptr;
  }
  void* module() const { return module_; }

 private:
  void* module_ = nullptr;
};

std::string randomToken() {
  static std::atomic<unsigned> counter{0};
  char token[40];
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::snprintf(token, sizeof token, "%lx%x%x", static_cast<unsigned long>(now),
                static_cast<unsigned>(::getpid()), counter.fetch_add(1));
  return token;
}

std::string windowsJoin(std::string folder, const std::string& relative) {
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  std::string rel = relative;
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel.empty() ? folder : folder + "\\" + rel;
}

// The backup folder of the update that `last` records, or empty.
std::string previousBackupOf(const JournalPaths& paths, int32_t entry) {
  std::optional<std::string> text = readWholeFile(paths.last(entry));
  if (!text) return {};
  std::optional<Journal> journal = decodeJournal(*text);
  return journal ? journal->backupFolder : std::string();
}

Journal journalOf(const Plan& plan, const JournalPaths& paths, const std::string& token) {
  Journal journal;
  journal.kind = JournalKind::Update;
  journal.entry = plan.entry;
  journal.target = plan.target;
  // Beside the folder the target really is: a target that is a drive's
  // root gets its backup beside the folder the drive map points at.
  std::string real = plan.target;
  char resolved[PATH_MAX];
  if (::realpath(plan.target.c_str(), resolved) != nullptr) {
    real = resolved;
  } else if (::realpath(parentOf(plan.target).c_str(), resolved) != nullptr) {
    real = std::string(resolved) + "/" + baseNameOf(plan.target);
  }
  journal.backupFolder = parentOf(real) + "/." + baseNameOf(real) + ".ksnup-backup-" + token;
  journal.previousBackup = previousBackupOf(paths, plan.entry);
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  journal.previousTime = keyword.readTime(plan.entry).text;
  read.commit();
  if (read.failed()) journal.previousTime.clear();  // a rollback then leaves the Time alone
  journal.time = timeNow();
  for (const std::string& folder : plan.newFolders) {
    journal.ops.push_back({OpKind::Folder, folder, {}, {}});
  }
  std::size_t index = 0;
  for (const FileCopy& copy : plan.copies) {
    JournalOp op;
    op.kind = copy.reason == CopyReason::LevelFile ? OpKind::Level : OpKind::Put;
    op.relative = copy.relative;
    op.staged = parentOf(copy.targetPath) + "/.ksnup-" + token + "-" + std::to_string(index);
    op.backup = journal.backupFolder + "/" + std::to_string(index);
    op.replaces = copy.replaces;
    journal.ops.push_back(std::move(op));
    ++index;
  }
  for (const FileDeletion& gone : plan.deletions) {
    journal.ops.push_back({OpKind::Delete, gone.relative, {},
                           journal.backupFolder + "/" + std::to_string(index++)});
  }
  return journal;
}

// Copies every file of the plan to its staged name with a few threads;
// empty, or the first failure.
std::string stageAll(const Plan& plan, const Journal& journal, bool syncEach,
                     const RunOptions& options, Clock::time_point start) {
  std::vector<std::pair<const FileCopy*, const JournalOp*>> work;
  std::size_t op = 0;
  for (const FileCopy& copy : plan.copies) {
    while (journal.ops[op].kind != OpKind::Put && journal.ops[op].kind != OpKind::Level) ++op;
    work.push_back({&copy, &journal.ops[op++]});
  }
  unsigned workers = options.workers;
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(work.size(), 1)));

  std::atomic<std::size_t> next{0};
  std::atomic<uint64_t> bytesDone{0};
  std::atomic<uint64_t> filesDone{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::string firstProblem;
  unsigned running = workers;

  auto worker = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= work.size() || stop.load()) break;
      std::string problem = stageFile(*work[i].first, work[i].second->staged, syncEach, &bytesDone);
      if (!problem.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (firstProblem.empty()) firstProblem = problem;
        stop = true;
        break;
      }
      filesDone.fetch_add(1);
      step(options, "staged-" + std::to_string(i + 1));
    }
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    changed.notify_all();
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < workers; ++t) threads.emplace_back(worker);
  auto report = [&] {
    if (!options.progress) return;
    Progress p;
    p.filesDone = filesDone.load();
    p.filesTotal = work.size();
    p.bytesDone = bytesDone.load();
    p.bytesTotal = plan.bytesToCopy;
    p.seconds = secondsSince(start);
    options.progress(p);
  };
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      changed.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      report();
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  report();  // the last figures, also when the copies were done before the first look
  return firstProblem;
}

bool oneSyncfs(const Plan& plan, const RunOptions& options) {
  return options.durability == Durability::OneSyncfs ||
         (options.durability == Durability::Measured &&
          plan.copies.size() + plan.deletions.size() > kFilesPerSyncfs);
}

// Everything between the plan and the commit point; empty, or the failure
// after which undoStaging leaves the target as it was.
std::string prepare(const Plan& plan, const Journal& journal, const JournalPaths& paths,
                    const RunOptions& options, Clock::time_point start) {
  if (int e = writeDurably(paths.pending(plan.entry), encodeJournal(journal))) {
    return describeError("cannot write the journal", paths.pending(plan.entry), e);
  }
  if (int e = syncPath(paths.folder)) return describeError("cannot make durable", paths.folder, e);
  step(options, "journal");
  // Folders of one depth at a time, those of a depth side by side: their
  // parents exist already, so no two threads make the same folder.
  std::map<std::size_t, std::vector<std::string>> byDepth;
  for (const std::string& folder : plan.newFolders) {
    byDepth[folder.empty() ? 0 : 1 + std::count(folder.begin(), folder.end(), '/')].push_back(
        windowsJoin(plan.targetWindows, folder) + "\\");
  }
  for (const auto& depth : byDepth) {
    const std::vector<std::string>& folders = depth.second;
    std::atomic<std::size_t> failedAt{folders.size()};
    forEachInParallel(folders.size(), workersFor(folders.size(), options.workers), [&](std::size_t i) {
      if (createDirectoryPath(ConfigString(folders[i])) != 0) return true;
      failedAt = i;
      return false;
    });
    if (failedAt.load() < folders.size()) {
      return "cannot create the target folder \"" + folders[failedAt.load()] + "\"";
    }
  }
  FileState target = stateOfPath(plan.target);
  FileState beside = stateOfPath(parentOf(journal.backupFolder));
  if (!target.isFolder) return "the target folder \"" + plan.target + "\" cannot be made";
  if (!beside.isFolder || beside.device != target.device) {
    return "there is no place for a backup folder beside \"" + plan.target +
           "\" on the same file system";
  }
  if (::mkdir(journal.backupFolder.c_str(), 0700) != 0) {
    return describeError("cannot create the backup folder", journal.backupFolder, errno);
  }
  const bool useSyncfs = oneSyncfs(plan, options);
  if (std::string p = stageAll(plan, journal, !useSyncfs, options, start); !p.empty()) return p;
  // The old files go to the backup before anything is replaced; a file that
  // cannot be linked (immutable, say) stops the update here, untouched.
  std::set<std::string> folders{journal.backupFolder};
  for (const JournalOp& op : journal.ops) {
    if (op.kind == OpKind::Folder) continue;
    const std::string path = journal.targetPath(op);
    if (!op.staged.empty()) folders.insert(parentOf(op.staged));
    if (stateOfPath(path).exists) {
      if (int e = linkFile(path, op.backup)) return describeError("cannot keep a backup of", path, e);
    }
  }
  step(options, "backup-linked");
  if (useSyncfs) {
    if (int e = syncFileSystemOf(plan.target)) {
      return describeError("cannot make durable the file system of", plan.target, e);
    }
  } else {
    for (const std::string& folder : folders) {
      if (int e = syncPath(folder)) return describeError("cannot make durable the folder", folder, e);
    }
  }
  step(options, "staged-durable");
  if (int e = appendDurably(paths.pending(plan.entry), std::string(kCommitLine))) {
    return describeError("cannot commit the journal", paths.pending(plan.entry), e);
  }
  step(options, "committed");
  return {};
}

// Rolls back the last update of the entry; the locks are held.
Report rollbackLocked(Report report, const JournalPaths& paths, const RunOptions& options) {
  std::optional<std::string> text = readWholeFile(paths.last(report.entry));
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
  Journal back;
  back.kind = JournalKind::Rollback;
  back.entry = last->entry;
  back.target = last->target;
  back.backupFolder = last->backupFolder;
  back.previousTime = last->previousTime;
  back.committed = true;
  std::vector<JournalOp> files;
  for (const JournalOp& op : last->ops) {
    JournalOp undo;
    undo.relative = op.relative;
    undo.backup = op.backup;
    const bool kept = stateOfPath(op.backup).exists;
    switch (op.kind) {
      case OpKind::Put:
      case OpKind::Level:
      case OpKind::Delete:
        // A file the update replaced or deleted comes back only from its
        // kept copy; without it the rollback would lose data, so it stops.
        if ((op.kind == OpKind::Delete || op.replaces) && !kept) {
          return failed(report, kMessageRollbackFailed,
                        "the kept copy of \"" + op.relative + "\" is missing from \"" +
                            last->backupFolder + "\"; nothing was changed");
        }
        undo.kind = kept ? OpKind::Restore : OpKind::Remove;
        // The level file goes back first: a target then never shows the
        // new level beside old files.
        if (op.kind == OpKind::Level) back.ops.insert(back.ops.begin(), undo);
        else files.push_back(undo);
        break;
      default: break;
    }
  }
  back.ops.insert(back.ops.end(), files.begin(), files.end());
  for (auto op = last->ops.rbegin(); op != last->ops.rend(); ++op) {
    if (op->kind == OpKind::Folder) back.ops.push_back({OpKind::Unfolder, op->relative, {}, {}});
  }
  report.backupFolder = back.backupFolder;
  if (int e = writeDurably(paths.pending(report.entry), encodeJournal(back) + std::string(kCommitLine))) {
    return failed(report, kMessageRollbackFailed,
                  describeError("cannot write the journal", paths.pending(report.entry), e));
  }
  std::string problem = applyJournal(back, options.checkpoint, &report);
  if (problem.empty()) problem = finishJournal(back, paths, options.checkpoint);
  if (!problem.empty()) {
    return failed(report, kMessageRollbackFailed,
                  problem + "; the next run finishes the rollback");
  }
  report.outcome = Outcome::RolledBack;
  return report;
}

// Takes the locks and finishes what earlier runs left; false with the
// report filled when the run cannot go on.
bool startLocked(RunLocks* locks, const JournalPaths& paths, Report* report) {
  // The journals name the user's files: the folder is the user's alone.
  std::error_code ignored;
  if (!paths.folder.empty()) {
    std::filesystem::create_directories(parentOf(paths.folder), ignored);
    ::mkdir(paths.folder.c_str(), 0700);
  }
  if (paths.folder.empty() || !stateOfPath(paths.folder).isFolder) {
    *report = failed(*report, kMessageNotStarted, "the state folder cannot hold journals");
    return false;
  }
  std::string holder;
  if (!locks->acquire(paths.runLock(), &holder)) {
    *report = failed(*report, kMessageNotStarted, "the update lock is held by " + holder,
                     Outcome::LockHeld);
    return false;
  }
  std::vector<int32_t> finishedUpdates;
  std::string problem =
      recoverPendingJournals(paths, &report->finishedJournals, &finishedUpdates);
  for (const std::string& done : report->finishedJournals) {
    logMessageWithInsert(kMessageRecovered, done.c_str());
  }
  // The interrupted run called the pre-update callback; its post-update
  // callback is called now that its update is in place. A failure is
  // reported and the update kept: the run that would have rolled it back is
  // gone, and the administrator decides with a rollback.
  for (int32_t entry : finishedUpdates) {
    CallbackLibrary callbacks;
    std::string name;
    if (!callbacks.load(entry, &name)) continue;  // reported by the loader
    if (int32_t result = callPostUpdateCallback(callbacks.module()); result != 0) {
      logMessageWithTwoInserts(kMessagePostCallbackFailed, std::to_string(entry).c_str(),
                               std::to_string(result).c_str());
      report->finishedJournals.push_back("entry " + std::to_string(entry) +
                                         ": its post-update callback answered " +
                                         std::to_string(result));
    }
  }
  if (!problem.empty()) {
    *report = failed(*report, kMessageNotStarted, problem);
    return false;
  }
  return true;
}

}  // namespace

Plan check(int32_t entry, bool force) {
  Plan plan = makePlan(entry, force);
  const JournalPaths paths = journalPaths();
  plan.journalPending = !paths.folder.empty() && stateOfPath(paths.pending(entry)).exists;
  return plan;
}

std::vector<Report> runAll(const RunOptions& options) {
  std::vector<Report> reports;
  bool storeFailed = false;
  for (int32_t entry : entriesInUse(&storeFailed)) reports.push_back(runUpdate(entry, options));
  if (storeFailed) {
    Report report;
    reports.push_back(failed(report, kMessageNotStarted,
                             "the configuration store cannot be read, so not every entry was found"));
  }
  return reports;
}

Report runUpdate(int32_t entry, const RunOptions& options) {
  const Clock::time_point start = Clock::now();
  Report report;
  report.entry = entry;
  IgnoreFileSizeSignal ignoreFileSize;
  const JournalPaths paths = journalPaths();
  RunLocks locks;
  if (!startLocked(&locks, paths, &report)) return report;

  const Plan plan = makePlan(entry, options.force);
  if (plan.refused()) return failed(report, kMessageNotStarted, plan.refusal);
  if (plan.nothingToDo()) {
    if (!writeEntryTime(entry, timeNow())) {
      return failed(report, kMessageUpdateFailed, "the entry's Time could not be written to the store");
    }
    report.outcome = Outcome::NothingToDo;
    report.seconds = secondsSince(start);
    return report;
  }

  CallbackLibrary callbacks;
  std::string libraryName;
  if (!callbacks.load(entry, &libraryName)) {
    return failed(report, kMessageNotStarted,
                  "the callback library \"" + libraryName + "\" cannot be loaded");
  }
  if (int32_t veto = callPreUpdateCallback(callbacks.module()); veto != 0) {
    report.outcome = Outcome::Vetoed;
    report.message = "the pre-update callback answered " + std::to_string(veto) +
                     "; nothing was changed";
    logMessageWithTwoInserts(kMessageVetoed, std::to_string(entry).c_str(),
                             std::to_string(veto).c_str());
    return report;
  }

  const Journal journal = journalOf(plan, paths, randomToken());
  report.backupFolder = journal.backupFolder;
  if (std::string problem = prepare(plan, journal, paths, options, start); !problem.empty()) {
    undoStaging(journal);
    removeFile(paths.pending(entry));
    return failed(report, kMessageUpdateFailed, problem + "; the target was left as it was");
  }
  std::string problem =
      applyJournal(journal, options.checkpoint, &report, oneSyncfs(plan, options));
  if (problem.empty()) problem = finishJournal(journal, paths, options.checkpoint);
  if (!problem.empty()) {
    return failed(report, kMessageUpdateFailed,
                  problem + "; the journal stays and the next run finishes the update");
  }
  for (const FileCopy& copy : plan.copies) report.bytesCopied += copy.size;
  report.outcome = Outcome::Updated;

  if (int32_t result = callPostUpdateCallback(callbacks.module()); result != 0) {
    logMessageWithTwoInserts(kMessagePostCallbackFailed, std::to_string(entry).c_str(),
                             std::to_string(result).c_str());
    if (options.keepOnCallbackFailure) {
      report.message = "the post-update callback answered " + std::to_string(result) +
                       "; the update was kept as asked";
    } else {
      Report fresh;
      fresh.entry = entry;
      Report back = rollbackLocked(fresh, paths, options);
      report.restored = back.restored;
      report.removed = back.removed;
      report.outcome = Outcome::Failed;
      report.message = "the post-update callback answered " + std::to_string(result) + "; " +
                       (back.outcome == Outcome::RolledBack ? "the update was rolled back"
                                                            : "rolling back failed: " + back.message);
    }
  }
  report.seconds = secondsSince(start);
  return report;
}

Report rollback(int32_t entry, const RunOptions& options) {
  const Clock::time_point start = Clock::now();
  Report report;
  report.entry = entry;
  const JournalPaths paths = journalPaths();
  RunLocks locks;
  if (!startLocked(&locks, paths, &report)) return report;
  report = rollbackLocked(report, paths, options);
  report.seconds = secondsSince(start);
  return report;
}

Report recover(const RunOptions& /*options*/) {
  Report report;
  const JournalPaths paths = journalPaths();
  RunLocks locks;
  if (!startLocked(&locks, paths, &report)) return report;
  report.outcome = report.finishedJournals.empty() ? Outcome::NothingToDo : Outcome::Updated;
  return report;
}

}  // namespace update
