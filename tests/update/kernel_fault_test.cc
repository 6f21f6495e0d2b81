// A kernel call that fails at any point of an update or a rollback (a full
// disk, a failing device, a file system gone read-only) gives a failed run,
// never a success; the target is then wholly old or wholly new once the
// journal is finished, and a next run without the fault ends the job. A
// write cut short is written on, an interrupted call is made again, and a
// sync that failed with EIO is never tried again on its descriptor.
#include <map>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kPkgDriven = 0x4;

// What the fault kernel of one run saw (the driver's --fail count:FILE).
struct CallLog {
  std::map<std::string, long> calls;  // by kind
  std::vector<std::string> injected;  // "KIND\tN\tWHAT\tCALL\tNAME"
  std::vector<std::string> resynced;  // "KIND\tFD"
};

CallLog readCallLog(const std::string& file) {
  CallLog log;
  for (const std::string& line : readLines(file)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = line.substr(0, tab);
    const std::string rest = line.substr(tab + 1);
    if (head == "injected") log.injected.push_back(rest);
    else if (head == "resynced") log.resynced.push_back(rest);
    else log.calls[head] = std::atol(rest.c_str());
  }
  return log;
}

// Whether the one fault of a run was made where it was meant to be.
bool madeOnce(const CallLog& log, const std::string& fault) {
  return log.injected.size() == 1 && log.injected[0].rfind(fault + "\t", 0) == 0;
}

class KernelFault : public UpdateFixture {
 protected:
  void makeSource() { putReplacingSource(); }
  void makeOldTarget() { putOldTarget(); }

  // The entry, updated once: the old and the new tree are known, and every
  // later run finds a record and a backup of the run before, as each run of
  // a table does.
  void SetUp() override {
    makeSource();
    makeOldTarget();
    oldState_ = snapshotOf(target());
    entry_ = createEntry(kPkgDriven, "", {"list.pkg"});
    ProcessResult first = driver({"run", entry_});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    newState_ = snapshotOf(target());
    ASSERT_NE(newState_, oldState_);
  }

  // A driver command with `faults` in place (may be empty); what the fault
  // kernel saw through `log`.
  ProcessResult faulty(std::vector<std::string> args, const std::string& faults, CallLog* log) {
    const std::string file = env_.root() + "/calls";
    std::filesystem::remove(file);
    args.insert(args.end(), {"--fail", (faults.empty() ? "" : faults + ",") + "count:" + file});
    ProcessResult result = driver(args);
    *log = readCallLog(file);
    return result;
  }

  // The target holds `expected`, byte for byte, mode for mode.
  void expectTarget(const Snapshot& expected, const std::string& what) {
    const Snapshot now = snapshotOf(target());
    EXPECT_TRUE(now == expected) << what << "\n" << describe(now);
  }

  // The level file is put in place last by an update and first by a
  // rollback: a target that shows the new level holds every new file.
  void expectLevelTellsTheTruth(const std::string& what) {
    Snapshot midway = snapshotOf(target());
    if (midway["QPTFIDX"] == newState_.at("QPTFIDX")) {
      EXPECT_TRUE(midway == newState_) << what << "\n" << describe(midway);
    }
  }

  // After `recover`: wholly old or wholly new, and nothing staged or journalled.
  void expectRecoveredWhole(const std::string& what) {
    ProcessResult recovered = driver({"recover"});
    EXPECT_EQ(recovered.exitCode, 0) << what << "\n" << recovered.output;
    const Snapshot after = snapshotOf(target());
    EXPECT_TRUE(after == oldState_ || after == newState_) << what << "\n" << describe(after);
    EXPECT_TRUE(leftovers().empty()) << what;
  }

  std::string entry_;
  Snapshot oldState_;
  Snapshot newState_;
};

// The calls a fault is put at, and how each run of a table is made.
const char* const kChangingCalls[] = {"write",     "copyFileRange", "fsync",  "fdatasync",
                                      "syncfs",    "renameat2",     "linkat", "unlinkat"};
const char* const kSyncCalls[] = {"fsync", "fdatasync", "syncfs"};
const char* const kFailures[] = {"ENOSPC", "EIO", "EROFS"};

struct RunMode {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> kinds;  // the calls faulted in this mode
};

TEST_F(KernelFault, AnUpdateFailedAtAnyChangeEndsWhollyOldOrNewAndTheNextRunFinishesIt) {
  const RunMode modes[] = {
      {"a sync of each file", {"--fsync-each"}, {std::begin(kChangingCalls), std::end(kChangingCalls)}},
      {"one syncfs", {"--syncfs"}, {std::begin(kSyncCalls), std::end(kSyncCalls)}},
  };
  int runs = 0;
  for (const RunMode& mode : modes) {
    std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
    update.insert(update.end(), mode.options.begin(), mode.options.end());
    makeOldTarget();
    CallLog clean;
    ASSERT_EQ(faulty(update, "", &clean).exitCode, 0) << mode.name;
    for (const std::string& kind : mode.kinds) {
      for (long n = 1; n <= clean.calls[kind]; ++n) {
        for (const char* failure : kFailures) {
          const std::string fault = kind + ":" + std::to_string(n) + ":" + failure;
          const std::string what = std::string(mode.name) + ", " + fault;
          makeOldTarget();
          CallLog log;
          ProcessResult run = faulty(update, fault, &log);
          ++runs;
          EXPECT_TRUE(madeOnce(log, kind + "\t" + std::to_string(n) + "\t" + failure)) << what;
          EXPECT_EQ(run.exitCode, 1) << what << "\n" << run.output;
          EXPECT_TRUE(log.resynced.empty()) << what << ": " << log.resynced.front();
          expectLevelTellsTheTruth(what);
          expectRecoveredWhole(what);
          ProcessResult next = driver({"run", entry_});
          EXPECT_EQ(next.exitCode, 0) << what << "\n" << next.output;
          expectTarget(newState_, what);
          EXPECT_TRUE(leftovers().empty()) << what;
          EXPECT_LE(backupFolders().size(), 1u) << what;
        }
      }
    }
  }
  EXPECT_GT(runs, 60);  // the small tree's update makes that many changes at the least
}

TEST_F(KernelFault, ARollbackFailedAtAnyChangeEndsWhollyOldOrNewAndTheNextRollbackFinishesIt) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
  makeOldTarget();
  ASSERT_EQ(driver(update).exitCode, 0);
  CallLog clean;
  ASSERT_EQ(faulty({"rollback", entry_}, "", &clean).exitCode, 0);
  ASSERT_EQ(snapshotOf(target()), oldState_);
  int runs = 0;
  for (const char* kind : kChangingCalls) {
    for (long n = 1; n <= clean.calls[kind]; ++n) {
      for (const char* failure : kFailures) {
        const std::string fault = std::string(kind) + ":" + std::to_string(n) + ":" + failure;
        makeOldTarget();
        ASSERT_EQ(driver(update).exitCode, 0) << fault;
        CallLog log;
        ProcessResult back = faulty({"rollback", entry_}, fault, &log);
        ++runs;
        EXPECT_TRUE(madeOnce(log, std::string(kind) + "\t" + std::to_string(n) + "\t" + failure)) << fault;
        EXPECT_EQ(back.exitCode, 1) << fault << "\n" << back.output;
        EXPECT_TRUE(log.resynced.empty()) << fault << ": " << log.resynced.front();
        expectLevelTellsTheTruth(fault);
        expectRecoveredWhole(fault);
        ProcessResult again = driver({"rollback", entry_});
        EXPECT_EQ(again.exitCode, 0) << fault << "\n" << again.output;
        expectTarget(oldState_, fault);
        EXPECT_TRUE(leftovers().empty()) << fault;
        EXPECT_TRUE(backupFolders().empty()) << fault;
      }
    }
  }
  EXPECT_GT(runs, 30);
}

// The calls a signal can interrupt on some file system (a network or a
// user-space one): each is made again, and the run goes on as if nothing
// had happened.
const char* const kInterruptibleCalls[] = {"openat", "openat2", "read",     "write",  "close",
                                           "fsync",  "fdatasync", "syncfs", "renameat2", "linkat",
                                           "unlinkat", "mkdirat", "getdents"};

TEST_F(KernelFault, AnInterruptedCallIsMadeAgainAndTheRunSucceeds) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
  const std::vector<std::string> allCalls(std::begin(kInterruptibleCalls), std::end(kInterruptibleCalls));
  struct Case {
    const char* what;
    bool rollback;  // the rollback of the update, else the update
    std::vector<std::string> options;
    std::vector<std::string> kinds;
  };
  // A sync of each file differs from one syncfs in its syncs only.
  const Case cases[] = {{"update, one syncfs", false, {"--syncfs"}, allCalls},
                        {"update, a sync of each file", false, {"--fsync-each"}, {"fsync", "fdatasync"}},
                        {"rollback", true, {}, allCalls}};
  for (const Case& c : cases) {
    std::vector<std::string> command = {"rollback", entry_};
    if (!c.rollback) command = update;
    command.insert(command.end(), c.options.begin(), c.options.end());
    const Snapshot& expected = c.rollback ? oldState_ : newState_;
    makeOldTarget();
    if (c.rollback) {
      ASSERT_EQ(driver(update).exitCode, 0);
    }
    CallLog clean;
    ASSERT_EQ(faulty(command, "", &clean).exitCode, 0) << c.what;
    for (const std::string& kind : c.kinds) {
      for (long n = 1; n <= clean.calls[kind]; ++n) {
        const std::string fault = kind + ":" + std::to_string(n) + ":EINTR";
        const std::string what = std::string(c.what) + ", " + fault;
        makeOldTarget();
        if (c.rollback) {
          ASSERT_EQ(driver(update).exitCode, 0) << what;
        }
        CallLog log;
        ProcessResult run = faulty(command, fault, &log);
        // The commit's threads each open the folders they go through, so a
        // run may make fewer opens and closes than the clean one did.
        EXPECT_TRUE(log.injected.size() == 1 || log.calls[kind] < n) << what;
        EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.output;
        expectTarget(expected, what);
        EXPECT_TRUE(leftovers().empty()) << what;
      }
    }
  }
}

TEST_F(KernelFault, AWriteCutShortIsWrittenOnOrFailsTheRun) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
  makeOldTarget();
  CallLog clean;
  ASSERT_EQ(faulty(update, "", &clean).exitCode, 0);
  ASSERT_GT(clean.calls["write"], 2);
  for (long n = 1; n <= clean.calls["write"]; ++n) {
    const std::string fault = "write:" + std::to_string(n) + ":short";
    makeOldTarget();
    CallLog log;
    ProcessResult run = faulty(update, fault, &log);
    EXPECT_EQ(log.injected.size(), 1u) << fault;
    if (run.exitCode == 0) {
      // Every file whole, and the journal kept for the rollback too.
      expectTarget(newState_, fault);
      EXPECT_TRUE(leftovers().empty()) << fault;
      ProcessResult back = driver({"rollback", entry_});
      EXPECT_EQ(back.exitCode, 0) << fault << "\n" << back.output;
      expectTarget(oldState_, fault);
    } else {
      EXPECT_EQ(run.exitCode, 1) << fault << "\n" << run.output;
      expectRecoveredWhole(fault);
    }
    ProcessResult next = driver({"run", entry_});
    EXPECT_EQ(next.exitCode, 0) << fault << "\n" << next.output;
    expectTarget(newState_, fault);
  }
  // Every write of an update and of its rollback cut short: each is written
  // on to its end.
  makeOldTarget();
  CallLog log;
  ProcessResult run = faulty(update, "write:1+:short", &log);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_GE(log.injected.size(), static_cast<std::size_t>(clean.calls["write"]));
  expectTarget(newState_, "every write of the update short");
  ProcessResult back = faulty({"rollback", entry_}, "write:1+:short", &log);
  EXPECT_EQ(back.exitCode, 0) << back.output;
  EXPECT_FALSE(log.injected.empty());
  expectTarget(oldState_, "every write of the rollback short");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(backupFolders().empty());
}

// An open that fails (an I/O error reading a folder, say) either fails the
// run or was of no use to it: a run that succeeds after one has made every
// sync the run without it made, so nothing it reports done was left out of
// what it made durable.
TEST_F(KernelFault, AFailedOpenFailsTheRunOrCostsItNoSync) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
  struct Case {
    const char* what;
    bool rollback;  // the rollback of the update, else the update
    const char* durability;
  };
  const Case cases[] = {{"update, a sync of each file", false, "--fsync-each"},
                        {"update, one syncfs", false, "--syncfs"},
                        {"rollback", true, "--fsync-each"}};
  for (const Case& c : cases) {
    std::vector<std::string> command = {"rollback", entry_};
    if (!c.rollback) {
      command = update;
      command.push_back(c.durability);
    }
    const Snapshot& expected = c.rollback ? oldState_ : newState_;
    makeOldTarget();
    if (c.rollback) {
      ASSERT_EQ(driver(update).exitCode, 0);
    }
    CallLog clean;
    ASSERT_EQ(faulty(command, "", &clean).exitCode, 0) << c.what;
    for (const char* kind : {"openat", "openat2"}) {
      for (long n = 1; n <= clean.calls[kind]; ++n) {
        const std::string fault = std::string(kind) + ":" + std::to_string(n) + ":EIO";
        makeOldTarget();
        if (c.rollback) {
          ASSERT_EQ(driver(update).exitCode, 0) << fault;
        }
        CallLog log;
        ProcessResult run = faulty(command, fault, &log);
        const std::string what = std::string(c.what) + ", " + (log.injected.empty() ? fault : log.injected[0]);
        EXPECT_TRUE(log.injected.size() == 1 || log.calls[kind] < n) << what;
        if (run.exitCode == 0) {
          expectTarget(expected, what);
          for (const char* sync : {"fsync", "fdatasync", "syncfs"}) {
            EXPECT_EQ(log.calls[sync], clean.calls[sync]) << what << ": " << sync;
          }
        } else {
          EXPECT_EQ(run.exitCode, 1) << what << "\n" << run.output;
          expectRecoveredWhole(what);
        }
        ProcessResult next = driver(c.rollback ? std::vector<std::string>{"rollback", entry_}
                                               : std::vector<std::string>{"run", entry_});
        EXPECT_EQ(next.exitCode, 0) << what << "\n" << next.output;
        expectTarget(expected, what);
        EXPECT_TRUE(leftovers().empty()) << what;
      }
    }
  }
}

// A staging that failed is taken back, and a removal that fails on the way
// back keeps the journal: the next run then takes back what is left, where
// without the journal a staged file or the backup folder would stay for good.
TEST_F(KernelFault, ARemovalThatFailsWhileAStagingIsTakenBackKeepsItsJournal) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1", "--fsync-each"};
  // Staging failures once every file is staged: the first and the last
  // backup link.
  for (const char* first : {"linkat:1:EIO", "linkat:3:EROFS"}) {
    makeOldTarget();
    CallLog failing;
    ASSERT_EQ(faulty(update, first, &failing).exitCode, 1) << first;
    ASSERT_TRUE(leftovers().empty()) << first;
    for (long n = 1; n <= failing.calls["unlinkat"]; ++n) {
      const std::string faults = std::string(first) + ",unlinkat:" + std::to_string(n) + ":EIO";
      makeOldTarget();
      CallLog log;
      ProcessResult run = faulty(update, faults, &log);
      EXPECT_EQ(log.injected.size(), 2u) << faults;
      EXPECT_EQ(run.exitCode, 1) << faults << "\n" << run.output;
      expectRecoveredWhole(faults);
      EXPECT_TRUE(backupFolders().size() <= 1) << faults;
      ProcessResult next = driver({"run", entry_});
      EXPECT_EQ(next.exitCode, 0) << faults << "\n" << next.output;
      expectTarget(newState_, faults);
    }
  }
}

// The recovery that finishes a committed update fails as a run does: a
// failed change leaves the journal, and the recovery after it finishes.
TEST_F(KernelFault, ARecoveryFailedAtAnyChangeLeavesTheJournalForTheNext) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1"};
  // The first rename is the commit's first: a run that fails there has made
  // every sync before the commit. The next sync is the first of the folders
  // whose files the commit put in place; a run failed there leaves the
  // committed journal with every file but the level file done, whichever of
  // the commit's threads put them in place.
  makeOldTarget();
  CallLog beforeCommit;
  ASSERT_EQ(faulty(update, "renameat2:1:EIO", &beforeCommit).exitCode, 1);
  const std::string afterRenames = "fsync:" + std::to_string(beforeCommit.calls["fsync"] + 1) + ":EIO";
  ASSERT_EQ(driver({"recover"}).exitCode, 0);
  auto interrupted = [&] {
    makeOldTarget();
    CallLog log;
    ProcessResult run = faulty(update, afterRenames, &log);
    return run.exitCode == 1 && run.output.find("the journal stays") != std::string::npos;
  };
  ASSERT_TRUE(interrupted());
  CallLog clean;
  ASSERT_EQ(faulty({"recover"}, "", &clean).exitCode, 0);
  ASSERT_EQ(snapshotOf(target()), newState_);
  int runs = 0;
  for (const char* kind : kChangingCalls) {
    for (long n = 1; n <= clean.calls[kind]; ++n) {
      for (const char* failure : kFailures) {
        const std::string fault = std::string(kind) + ":" + std::to_string(n) + ":" + failure;
        ASSERT_TRUE(interrupted()) << fault;
        CallLog log;
        ProcessResult recovered = faulty({"recover"}, fault, &log);
        ++runs;
        EXPECT_TRUE(madeOnce(log, std::string(kind) + "\t" + std::to_string(n) + "\t" + failure)) << fault;
        EXPECT_EQ(recovered.exitCode, 1) << fault << "\n" << recovered.output;
        EXPECT_TRUE(log.resynced.empty()) << fault << ": " << log.resynced.front();
        expectLevelTellsTheTruth(fault);
        ProcessResult again = driver({"recover"});
        EXPECT_EQ(again.exitCode, 0) << fault << "\n" << again.output;
        expectTarget(newState_, fault);
        EXPECT_TRUE(leftovers().empty()) << fault;
        EXPECT_LE(backupFolders().size(), 1u) << fault;
      }
    }
  }
  EXPECT_GT(runs, 20) << runs;
}

// A file system that goes read-only part-way (or a device that dies): from
// some change on, every change fails, those of the cleanup included. The run
// fails, and once the file system is back the next run ends the job.
TEST_F(KernelFault, AFileSystemGoneReadOnlyPartWayFailsTheRunAndTheNextEndsTheJob) {
  const std::vector<std::string> update = {"run", entry_, "--force", "--workers", "1", "--fsync-each"};
  struct Case {
    const char* what;
    bool rollback;  // the rollback of the update, else the update
  };
  const Case cases[] = {{"update", false}, {"rollback", true}};
  for (const Case& c : cases) {
    const std::vector<std::string> command = c.rollback ? std::vector<std::string>{"rollback", entry_} : update;
    const Snapshot& expected = c.rollback ? oldState_ : newState_;
    makeOldTarget();
    if (c.rollback) {
      ASSERT_EQ(driver(update).exitCode, 0);
    }
    CallLog clean;
    ASSERT_EQ(faulty(command, "", &clean).exitCode, 0) << c.what;
    ASSERT_GT(clean.calls["change"], 10) << c.what;
    for (long n = 1; n <= clean.calls["change"]; ++n) {
      const std::string fault = "change:" + std::to_string(n) + "+:EROFS";
      const std::string what = std::string(c.what) + ", " + fault;
      makeOldTarget();
      if (c.rollback) {
        ASSERT_EQ(driver(update).exitCode, 0) << what;
      }
      CallLog log;
      ProcessResult run = faulty(command, fault, &log);
      ASSERT_FALSE(log.injected.empty()) << what;
      EXPECT_EQ(log.injected[0].rfind("change\t" + std::to_string(n) + "\t", 0), 0u) << what;
      EXPECT_EQ(run.exitCode, 1) << what << ", first " << log.injected[0] << "\n" << run.output;
      expectLevelTellsTheTruth(what);
      expectRecoveredWhole(what);
      ProcessResult next = driver(command);
      EXPECT_EQ(next.exitCode, 0) << what << "\n" << next.output;
      expectTarget(expected, what);
      EXPECT_TRUE(leftovers().empty()) << what;
      if (c.rollback) {
        EXPECT_TRUE(backupFolders().empty()) << what;
      } else {
        EXPECT_LE(backupFolders().size(), 1u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace ksntest
