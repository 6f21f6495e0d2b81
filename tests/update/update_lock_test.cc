// The update lock during an update: another program that holds it stops the
// run with status 3 and is named; a second run of the same executable, which
// the update lock counts as the same holder, is stopped by the run lock.
#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;

class UpdateLock : public UpdateFixture {
 protected:
  UpdateLock() {
    put(source(), "app.dll", "new", 1700000900);
    put(target(), "app.dll", "old", 1700000000);
  }
};

TEST_F(UpdateLock, AnotherProgramHoldingTheLockStopsUpdateAndRollback) {
  const std::string entry = createEntry(kFileDriven);
  const Snapshot before = snapshotOf(target());
  {
    Peer holder({binDir() + "/lock_peer"});
    ASSERT_EQ(holder.ask("acquire"), "1");
    for (const char* command : {"run", "rollback"}) {
      ProcessResult run = driver({command, entry});
      EXPECT_EQ(run.exitCode, 3) << command << "\n" << run.output;
      EXPECT_NE(run.output.find(binDir() + "/lock_peer"), std::string::npos) << run.output;
    }
    EXPECT_EQ(snapshotOf(target()), before);
    EXPECT_NE(messageLog().find("the update lock is held by " + binDir() + "/lock_peer"),
              std::string::npos);
  }
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(UpdateLock, TwoRunsOfTheSameProgramExcludeEachOther) {
  const std::string entry = createEntry(kFileDriven);
  PausedRun first(this, {"run", entry}, 1);
  ASSERT_TRUE(first.paused());
  ProcessResult second = driver({"run", entry});
  EXPECT_EQ(second.exitCode, 3) << second.output;
  EXPECT_NE(second.output.find("another update run"), std::string::npos) << second.output;
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(snapshotOf(target())["app.dll"].content, "new");
}

}  // namespace
}  // namespace ksntest
