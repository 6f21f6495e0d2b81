// The run of an update: locks, recovery first, plan, callbacks, staging up
// to the commit point, the commit, and the post-update callback.
#include "update/updater.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "update/backup_folder.h"
#include "update/callback_library.h"
#include "update/commit.h"
#include "update/file_work.h"
#include "update/file_stage.h"
#include "update/journal.h"
#include "update/parallel.h"
#include "ksnup/engine.h"
#include "ksnup/update_entry.h"
#include "update/placed_files.h"
#include "update/plan.h"
#include "update/recovery.h"
#include "update/rollback.h"
#include "update/run_lock.h"
#include "update/run_messages.h"
#include "update/source_signature.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void step(const RunOptions& options, std::string_view name) {
  if (options.checkpoint) options.checkpoint(name);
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

std::string randomToken() {
  static std::atomic<unsigned> counter{0};
  char token[40];
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  std::snprintf(token, sizeof token, "%lx%x%x", static_cast<unsigned long>(now),
                static_cast<unsigned>(::getpid()), counter.fetch_add(1));
  return token;
}

Result<Journal> journalOf(const Plan& plan, const JournalPaths& paths, const std::string& token) {
  Journal journal;
  journal.kind = JournalKind::Update;
  journal.entry = plan.entry;
  // The folder the target really is, so that finishing after a crash works
  // in the very folder this run opened.
  journal.target = realTargetOf(plan.target.host);
  journal.identity = plan.identity;
  journal.targetWindows = plan.target.windows;
  journal.backupFolder = backupFolderFor(journal.target, token);
  Result<std::string> previousBackup = previousBackupOf(paths, plan.entry);
  if (!previousBackup) return previousBackup.failure();
  journal.previousBackup = *previousBackup;
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  journal.previousTime = keyword.readTime(plan.entry).text;
  read.commit();
  if (read.failed()) journal.previousTime.clear();  // a rollback then leaves the Time alone
  journal.time = timeNow();
  journal.token = token;
  journal.ops.reserve(plan.newFolders.size() + plan.copies.size() + plan.deletions.size());
  for (const std::string& folder : plan.newFolders) journal.ops.push_back({OpKind::Folder, folder});
  uint32_t number = 0;
  for (const FileCopy& copy : plan.copies) {
    // The level file goes in last, whatever the reason it is copied for.
    const OpKind kind = copy.relative == kLevelFileName ? OpKind::Level : OpKind::Put;
    journal.ops.push_back({kind, copy.relative, number++, copy.replaces});
  }
  for (const FileDeletion& gone : plan.deletions) journal.ops.push_back({OpKind::Delete, gone.relative, number++});
  return journal;
}

bool oneSyncfs(const Plan& plan, const RunOptions& options) {
  return options.durability == Durability::OneSyncfs ||
         (options.durability == Durability::Measured &&
          plan.copies.size() + plan.deletions.size() > kFilesPerSyncfs);
}

// Makes the folders the plan needs below the target (the target folder
// itself first when it is not there), each one below its parent's
// descriptor.
Status makeFolders(const Plan& plan, const Journal& journal, const RunOptions& options,
                   JournalFolders* folders) {
  if (!plan.newFolders.empty() && plan.newFolders.front().empty()) {
    std::error_code error;
    std::filesystem::create_directories(journal.target, error);
    Result<Fd> target = openFolderAt(journal.target);
    if (int e = errorOf(target)) {
      return callFailure(Problem::kWriteFailed, "cannot create the target folder", journal.target, e);
    }
    folders->target = std::make_shared<Fd>(std::move(*target));
  }
  if (!folders->target) return failure(Problem::kWriteFailed, "the target folder \"" + journal.target + "\" cannot be opened");
  // Folders of one depth at a time, those of a depth side by side: their
  // parents exist already, so no two threads make the same folder.
  std::map<std::size_t, std::vector<std::string>> byDepth;
  for (const std::string& folder : plan.newFolders) {
    if (!folder.empty()) byDepth[std::count(folder.begin(), folder.end(), '/')].push_back(folder);
  }
  const int root = folders->target->get();
  for (const auto& depth : byDepth) {
    const std::vector<std::string>& list = depth.second;
    std::mutex mutex;
    std::optional<Failure> problem;
    forEachInParallel(list.size(), workersFor(list.size(), options.workers), [&](std::size_t i) {
      const NameInFolder parts = splitRelative(list[i]);
      const Result<Fd> parent = openFolderBelow(root, parts.folder);
      int e = errorOf(parent);
      if (e == 0) {
        e = errorOf(makeFolderIn(parent->get(), parts.name, 0777));
        // Made meanwhile is as good, when it is a real folder.
        if (e == EEXIST && stateIn(parent->get(), parts.name.c_str()).isFolder) e = 0;
      }
      if (e == 0) return true;
      std::lock_guard<std::mutex> lock(mutex);
      problem = callFailure(Problem::kWriteFailed, "cannot create the target folder", journal.target + "/" + list[i], e);
      return false;
    });
    if (problem) return *problem;
  }
  return Done{};
}

// Links every file the journal replaces or deletes into the backup folder
// before anything changes; a file that cannot be linked (immutable, say)
// stops the update here, untouched.
Status linkBackups(const Journal& journal, const JournalFolders& folders) {
  FolderCursor cursor(folders.target->get());
  for (const JournalOp& op : journal.ops) {
    // A file the plan did not see there is kept by the commit, should one
    // have come since.
    if (op.kind == OpKind::Folder || (op.kind != OpKind::Delete && !op.replaces)) continue;
    const NameInFolder parts = splitRelative(op.relative);
    const Result<int> entered = cursor.enter(parts.folder);
    if (int error = errorOf(entered)) {
      if (error == ENOENT) continue;  // gone since the plan: nothing to keep
      return callFailure(Problem::kWriteFailed, "cannot enter the folder of", journal.targetPath(op), error);
    }
    const int e = errorOf(linkIn(*entered, parts.name, folders.backup.get(), Journal::keptName(op)));
    if (e != 0 && e != ENOENT) return callFailure(Problem::kWriteFailed, "cannot keep a backup of", journal.targetPath(op), e);
  }
  return Done{};
}

// Makes the staged files, the new folders and the backup links durable: one
// syncfs per file system (a subfolder of the target may be a mount point of
// its own), or one fsync per folder.
Status makeStagingDurable(const Journal& journal, const JournalFolders& folders, bool useSyncfs) {
  std::set<std::string> touched{""};
  for (const JournalOp& op : journal.ops) {
    if (op.kind != OpKind::Folder) touched.emplace(folderOfRelative(op.relative));
  }
  std::map<dev_t, Fd> fileSystems;
  std::vector<std::pair<std::string, Fd>> opened;
  for (const std::string& relative : touched) {
    // A folder that is not there holds no file of this update; one that
    // cannot be opened would go unsynced.
    Result<Fd> folder = openFolderBelow(folders.target->get(), relative);
    if (int e = errorOf(folder)) {
      if (e == ENOENT) continue;
      return callFailure(Problem::kWriteFailed, "cannot open the folder", joinRelative(journal.target, relative), e);
    }
    opened.emplace_back(relative, std::move(*folder));
  }
  if (useSyncfs) {
    for (const auto& [relative, folder] : opened) {
      struct stat st;
      const int fd = folder.get();
      if (kernel().fstat(fd, &st) == 0 && fileSystems.count(st.st_dev) == 0) {
        if (int e = retryOnInterrupt([fd] { return kernel().syncfs(fd); })) {
          return callFailure(Problem::kWriteFailed, "cannot make durable the file system of",
                             joinRelative(journal.target, relative), e);
        }
        fileSystems.emplace(st.st_dev, Fd());
      }
    }
    struct stat st;
    if (kernel().fstat(folders.backup.get(), &st) == 0 && fileSystems.count(st.st_dev) == 0) {
      if (int e = retryOnInterrupt([&] { return kernel().syncfs(folders.backup.get()); })) {
        return callFailure(Problem::kWriteFailed, "cannot make durable the file system of", journal.backupFolder, e);
      }
    }
    return Done{};
  }
  for (const auto& [relative, folder] : opened) {
    const int fd = folder.get();
    if (int e = retryOnInterrupt([fd] { return kernel().fsync(fd); })) {
      return callFailure(Problem::kWriteFailed, "cannot make durable the folder", journal.target + "/" + relative, e);
    }
  }
  if (int e = retryOnInterrupt([&] { return kernel().fsync(folders.backup.get()); })) {
    return callFailure(Problem::kWriteFailed, "cannot make durable the folder", journal.backupFolder, e);
  }
  return Done{};
}

// The record of placed files once this update is in place: the lines of the
// files it copied or deleted changed in the record before, the others left
// as they were. A record that cannot be read is started afresh: verify then
// knows the files of this update, not of the ones before.
std::string nextPlacedRecord(const Plan& plan, const JournalPaths& paths, const std::vector<PlacedDigest>& digests) {
  std::vector<PlacedChange> changes;
  changes.reserve(plan.copies.size() + plan.deletions.size());
  for (std::size_t i = 0; i < plan.copies.size(); ++i) changes.push_back({plan.copies[i].relative, &digests[i]});
  for (const FileDeletion& gone : plan.deletions) changes.push_back({gone.relative, nullptr});
  std::stable_sort(changes.begin(), changes.end(),
                   [](const PlacedChange& a, const PlacedChange& b) { return a.relative < b.relative; });
  const std::string before = readPlacedText(paths, plan.entry, plan.identity, plan.target.windows);
  std::optional<std::string> next = mergePlacedFiles(plan.identity, plan.target.windows, before, changes);
  if (!next) next = mergePlacedFiles(plan.identity, plan.target.windows, {}, changes);
  return std::move(*next);
}

// Everything between the plan and the commit point; a failure before the
// commit line is one after which undoStaging leaves the target as it was. `*committing`
// becomes true once the commit line is being written: a failure from there
// on may have left a journal that reads as committed, so the staging must
// stay for the next run, which finishes or undoes it by what the journal says.
Status prepare(const Plan& plan, const Journal& journal, const JournalPaths& paths,
               const RunOptions& options, Clock::time_point start, JournalFolders* folders, bool* committing) {
  if (int e = errorOf(writeDurably(paths.pending(plan.entry), encodeJournal(journal)))) {
    return callFailure(Problem::kWriteFailed, "cannot write the journal", paths.pending(plan.entry), e);
  }
  if (int e = errorOf(syncPath(paths.folder))) return callFailure(Problem::kWriteFailed, "cannot make durable", paths.folder, e);
  step(options, "journal");
  if (Status done = makeFolders(plan, journal, options, folders); !done) return done;
  if (Status done = makeBackupFolder(folders->target->get(), journal.backupFolder); !done) return done;
  *folders = openJournalFolders(journal, folders->target);
  if (!folders->backup.valid()) return failure(Problem::kWriteFailed, "the backup folder \"" + journal.backupFolder + "\" cannot be opened");
  const bool useSyncfs = oneSyncfs(plan, options);
  std::vector<PlacedDigest> digests;
  if (Status staged = stageFiles(plan, journal, folders->target->get(), !useSyncfs, options, start, &digests); !staged) {
    return staged;
  }
  // What the target holds once this update is in place, measured while it
  // was staged; it takes effect with the journal's finish.
  const std::string next = nextPlacedRecordPath(paths, plan.entry);
  if (int e = errorOf(writeDurably(next, nextPlacedRecord(plan, paths, digests)))) {
    return callFailure(Problem::kWriteFailed, "cannot write the record of placed files", next, e);
  }
  // Its name is durable before the commit: the staging's syncs reach the
  // target's file system only, and the state folder may lie on another.
  if (int e = errorOf(syncPath(paths.folder))) return callFailure(Problem::kWriteFailed, "cannot make durable", paths.folder, e);
  if (Status done = linkBackups(journal, *folders); !done) return done;
  step(options, "backup-linked");
  if (Status done = makeStagingDurable(journal, *folders, useSyncfs); !done) return done;
  step(options, "staged-durable");
  *committing = true;
  if (int e = errorOf(appendDurably(paths.pending(plan.entry), std::string(kCommitLine)))) {
    return callFailure(Problem::kWriteFailed, "cannot commit the journal", paths.pending(plan.entry), e);
  }
  step(options, "committed");
  return Done{};
}

// Takes the locks and finishes what earlier runs left; false with the
// report filled when the run cannot go on.
bool startLocked(RunLocks* locks, const JournalPaths& paths, Report* report) {
  if (!makeJournalFolder(paths)) {
    *report = failed(*report, kMessageNotStarted, "the state folder cannot hold journals");
    return false;
  }
  std::string holder;
  const Result<bool> locked = locks->acquire(paths.runLock(), &holder);
  if (!locked) {
    // A lock file that cannot be opened is a failure, not a holder to wait for.
    *report = failed(*report, kMessageNotStarted, locked.failure().message());
    return false;
  }
  if (!*locked) {
    *report = failed(*report, kMessageNotStarted, "the update lock is held by " + holder, Outcome::LockHeld);
    return false;
  }
  std::vector<int32_t> finishedUpdates;
  const Status recovered = recoverPendingJournals(paths, &report->finishedJournals, &finishedUpdates);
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
  if (!recovered) {
    *report = failed(*report, kMessageNotStarted, recovered.failure().message());
    return false;
  }
  return true;
}

}  // namespace

Plan check(int32_t entry, bool force, bool repair) {
  Plan plan = makePlan(entry, force, repair);
  const JournalPaths paths = journalPaths();
  plan.journalPending = !paths.folder.empty() && stateOfPath(paths.pending(entry)).exists;
  return plan;
}

std::vector<Report> runAll(const RunOptions& options) {
  std::vector<Report> reports;
  bool storeFailed = false;
  // A held entry is left alone here whatever the options say: only an
  // update of it by its number, forced, runs it.
  RunOptions notHeld = options;
  notHeld.evenIfHeld = false;
  for (int32_t entry : entriesInUse(&storeFailed)) reports.push_back(runUpdate(entry, notHeld));
  if (storeFailed) {
    Report report;
    reports.push_back(failed(report, kMessageNotStarted,
                             "the configuration store cannot be read, so not every entry was found"));
  }
  return reports;
}

namespace {

// A run whose plan found nothing to do: the entry's Time and the signed
// source's sequence are recorded all the same.
Report upToDate(const Plan& plan, Report report, Clock::time_point start) {
  if (!writeEntryTime(plan.entry, timeNow())) {
    return failed(report, kMessageUpdateFailed, "the entry's Time could not be written to the store");
  }
  if (Status recorded = recordAppliedSequence(plan); !recorded) {
    const std::string p = recorded.failure().message();
    return failed(report, kMessageUpdateFailed, "the sequence of the signed source cannot be recorded: " + p);
  }
  report.outcome = Outcome::NothingToDo;
  report.seconds = secondsSince(start);
  return report;
}

// Stages, commits and finishes the plan through its journal; false with the
// report failed (the target as it was, or a journal the next run finishes).
bool stageAndCommit(const Plan& plan, const JournalPaths& paths, const RunOptions& options,
                    Clock::time_point start, Report* report) {
  const Result<Journal> made = journalOf(plan, paths, randomToken());
  if (!made) {
    *report = failed(*report, kMessageUpdateFailed, made.failure().message() + "; the target was left as it was");
    return false;
  }
  const Journal& journal = *made;
  report->backupFolder = journal.backupFolder;
  JournalFolders folders;
  folders.target = plan.targetFolder;
  bool committing = false;
  if (Status prepared = prepare(plan, journal, paths, options, start, &folders, &committing); !prepared) {
    const std::string problem = prepared.failure().message();
    if (committing) {
      *report = failed(*report, kMessageUpdateFailed,
                       problem + "; the journal stays and the next run finishes or undoes the update");
      return false;
    }
    if (!folders.backupParent.valid()) folders = openJournalFolders(journal, folders.target);
    // What cannot be removed now the next run's recovery undoes: the
    // journal that names it stays until all of it is gone.
    if (Status undone = undoStaging(journal, folders); !undone) {
      *report = failed(*report, kMessageUpdateFailed,
                       problem + "; the target was left as it was, but " + undone.failure().message() +
                           ", which the next run removes");
      return false;
    }
    (void)removeFile(nextPlacedRecordPath(paths, plan.entry));
    (void)removeFile(paths.pending(plan.entry));
    *report = failed(*report, kMessageUpdateFailed, problem + "; the target was left as it was");
    return false;
  }
  Status done = applyJournal(journal, folders, options.checkpoint, report, true);
  if (done) done = finishJournal(journal, paths, options.checkpoint);
  if (!done) {
    *report = failed(*report, kMessageUpdateFailed,
                     done.failure().message() + "; the journal stays and the next run finishes the update");
    return false;
  }
  return true;
}

// A post-update callback that answered `result` (not 0): the update is
// rolled back unless the options keep it.
void postCallbackFailed(int32_t result, const JournalPaths& paths, const RunOptions& options,
                        Report* report) {
  logMessageWithTwoInserts(kMessagePostCallbackFailed, std::to_string(report->entry).c_str(),
                           std::to_string(result).c_str());
  const std::string answered = "the post-update callback answered " + std::to_string(result);
  if (options.keepOnCallbackFailure) {
    report->message = answered + "; the update was kept as asked";
    return;
  }
  Report fresh;
  fresh.entry = report->entry;
  Report back = rollbackLocked(fresh, paths, options);
  report->restored = back.restored;
  report->removed = back.removed;
  report->outcome = Outcome::Failed;
  report->message = answered + "; " +
                    (back.outcome == Outcome::RolledBack ? "the update was rolled back"
                                                         : "rolling back failed: " + back.message);
}

}  // namespace

Report runUpdate(int32_t entry, const RunOptions& options) {
  const Clock::time_point start = Clock::now();
  Report report;
  report.entry = entry;
  IgnoreFileSizeSignal ignoreFileSize;
  const JournalPaths paths = journalPaths();
  RunLocks locks;
  if (!startLocked(&locks, paths, &report)) return report;

  if (!options.evenIfHeld && entryIsHeld(entry)) {
    report.outcome = Outcome::Held;
    report.message = "the entry is held; `ksnup unhold " + std::to_string(entry) + "` releases it";
    report.seconds = secondsSince(start);
    return report;
  }
  const Plan plan = makePlan(entry, options.force, options.repair);
  // What check shows as a warning of the signed source goes to the log as
  // well, where a run nobody watches leaves it.
  for (const std::string& warning : plan.signature.warnings) {
    logMessageWithTwoInserts(kMessageSignedSourceWarning, std::to_string(entry).c_str(), warning.c_str());
  }
  if (plan.refused()) return failed(report, kMessageNotStarted, plan.refusal);
  if (plan.nothingToDo()) return upToDate(plan, report, start);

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
  if (!stageAndCommit(plan, paths, options, start, &report)) return report;
  for (const FileCopy& copy : plan.copies) report.bytesCopied += copy.size;
  report.outcome = Outcome::Updated;
  // The update is in place: an older manifest may not be applied after it.
  if (Status recorded = recordAppliedSequence(plan); !recorded) {
    const std::string p = recorded.failure().message();
    report = failed(report, kMessageUpdateFailed,
                    "the update is in place, but the sequence of its signed source cannot be "
                    "recorded: " + p);
    report.outcome = Outcome::Failed;
  }
  if (int32_t result = callPostUpdateCallback(callbacks.module()); result != 0) {
    postCallbackFailed(result, paths, options, &report);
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
