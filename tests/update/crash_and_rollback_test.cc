// A run killed at any step of staging and commit leaves, once the next run
// has finished its journal, a target that is wholly old or wholly new with
// no staged file left; rollback puts back exactly what the last update
// changed, and a second rollback changes nothing.
#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kPkgDriven = 0x4;
constexpr uint32_t kSubDirectory = 0x8;

class CrashAndRollback : public UpdateFixture {
 protected:
  void makeSource() { putReplacingSource(); }
  void makeOldTarget() { putOldTarget(); }
  std::string entry_;
};

TEST_F(CrashAndRollback, AKilledRunEndsWhollyOldOrWhollyNewAtEveryStep) {
  makeSource();
  makeOldTarget();
  const Snapshot oldState = snapshotOf(target());
  entry_ = createEntry(kPkgDriven, "", {"list.pkg"});
  ASSERT_EQ(driver({"run", entry_}).exitCode, 0);
  const Snapshot newState = snapshotOf(target());
  ASSERT_NE(newState, oldState);

  // Staged files made durable by one syncfs, or by one fsync each.
  for (const std::string durability : {"--syncfs", "--fsync-each"}) {
    int killedAt = 0;
    for (int step = 1; step < 100; ++step) {
      makeOldTarget();
      ProcessResult killed = driver({"run", entry_, "--force", durability, "--workers", "1",
                                     "--stop-at", std::to_string(step)});
      if (killed.signal == 0) break;  // the run had fewer steps: all were tried
      killedAt = step;
      Snapshot midway = snapshotOf(target());
      // The level file is put in place last: a new level means every file is new.
      if (midway["QPTFIDX"] == newState.at("QPTFIDX")) {
        EXPECT_EQ(midway, newState) << "step " << step << "\n" << describe(midway);
      }
      ProcessResult recovered = driver({"recover"});
      EXPECT_EQ(recovered.exitCode, 0) << "step " << step << "\n" << recovered.output;
      Snapshot after = snapshotOf(target());
      EXPECT_TRUE(after == oldState || after == newState)
          << "step " << step << "\n" << describe(after);
      EXPECT_TRUE(leftovers().empty()) << "step " << step;

      ProcessResult next = driver({"run", entry_});
      EXPECT_EQ(next.exitCode, 0) << "step " << step << "\n" << next.output;
      EXPECT_EQ(snapshotOf(target()), newState) << "step " << step;
      EXPECT_LE(backupFolders().size(), 1u) << "step " << step;
    }
    EXPECT_GT(killedAt, 10) << durability;  // staging and commit were both cut at many points
  }
}

TEST_F(CrashAndRollback, RollbackRestoresExactlyAndASecondRollbackChangesNothing) {
  makeSource();
  makeOldTarget();
  const Snapshot oldState = snapshotOf(target());
  entry_ = createEntry(kPkgDriven, "", {"list.pkg"});
  const std::string neverTime = driver({"time", entry_}).output;
  ASSERT_EQ(driver({"run", entry_}).exitCode, 0);
  ASSERT_NE(driver({"time", entry_}).output, neverTime);

  ProcessResult back = driver({"rollback", entry_});
  ASSERT_EQ(back.exitCode, 0) << back.output;
  EXPECT_EQ(linesOf(back.output, "outcome"), std::vector<std::string>{"rolled back"});
  EXPECT_EQ(snapshotOf(target()), oldState) << describe(snapshotOf(target()));
  EXPECT_EQ(driver({"time", entry_}).output, neverTime);
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_TRUE(leftovers().empty());

  ProcessResult twice = driver({"rollback", entry_});
  EXPECT_EQ(twice.exitCode, 0) << twice.output;
  EXPECT_EQ(linesOf(twice.output, "outcome"), std::vector<std::string>{"nothing to do"});
  EXPECT_EQ(snapshotOf(target()), oldState);
}

TEST_F(CrashAndRollback, RollbackUndoesOnlyTheLastUpdateAndTheBackupOfTheOneBeforeGoes) {
  put(source(), "a.txt", "first", 1700000100);
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  ASSERT_EQ(driver({"run", entry}).exitCode, 0);  // adds a.txt
  const Snapshot afterFirst = snapshotOf(target());
  put(source(), "a.txt", "second", 1700000200);
  put(source(), "b/b.txt", "b", 1700000200);
  ASSERT_EQ(driver({"run", entry}).exitCode, 0);  // replaces a.txt, adds b/b.txt
  EXPECT_EQ(backupFolders().size(), 1u);          // the first update's backup went

  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  EXPECT_EQ(snapshotOf(target()), afterFirst) << describe(snapshotOf(target()));
}

// A file comes where the plan saw none, between the plan and the commit:
// the update replaces it, and keeps it, so the rollback puts it back.
TEST_F(CrashAndRollback, AFileThatCameAfterThePlanIsKeptAndRolledBack) {
  put(source(), "sub/new.txt", "from the source", 1700000100);
  put(target(), "sub/old.txt", "old", 1700000000);
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  PausedRun run(this, {"run", entry}, 1);  // the journal is written, nothing staged yet
  ASSERT_TRUE(run.paused());
  put(target(), "sub/new.txt", "came meanwhile", 1700000050);
  const Snapshot meanwhile = snapshotOf(target());
  ASSERT_EQ(run.finish(), 0);
  EXPECT_EQ(readFile(target() + "/sub/new.txt"), "from the source");

  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  EXPECT_EQ(snapshotOf(target()), meanwhile) << describe(snapshotOf(target()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CrashAndRollback, RollbackWithoutTheKeptCopiesChangesNothing) {
  makeSource();
  makeOldTarget();
  entry_ = createEntry(kPkgDriven, "", {"list.pkg"});
  ASSERT_EQ(driver({"run", entry_}).exitCode, 0);
  const Snapshot newState = snapshotOf(target());
  ASSERT_EQ(backupFolders().size(), 1u);
  std::filesystem::remove_all(backupFolders()[0]);
  ProcessResult back = driver({"rollback", entry_});
  EXPECT_EQ(back.exitCode, 1) << back.output;
  EXPECT_NE(back.output.find("is missing"), std::string::npos) << back.output;
  EXPECT_EQ(snapshotOf(target()), newState);
}

TEST_F(CrashAndRollback, AKilledRollbackIsFinishedByTheNextRun) {
  makeSource();
  makeOldTarget();
  const Snapshot oldState = snapshotOf(target());
  entry_ = createEntry(kPkgDriven, "", {"list.pkg"});
  for (int step = 1; step < 100; ++step) {
    makeOldTarget();
    ASSERT_EQ(driver({"run", entry_, "--force"}).exitCode, 0);
    ProcessResult killed = driver({"rollback", entry_, "--stop-at", std::to_string(step)});
    if (killed.signal == 0) break;
    ProcessResult recovered = driver({"recover"});
    EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
    EXPECT_EQ(snapshotOf(target()), oldState) << "step " << step;
    EXPECT_TRUE(leftovers().empty()) << "step " << step;
  }
}

}  // namespace
}  // namespace ksntest
