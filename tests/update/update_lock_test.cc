// The update lock during an update: another program that holds it stops the
// run with status 3 and is named; a second run of the same executable, which
// the update lock counts as the same holder, is stopped by the run lock, and
// so is a run that meets a writing command of the tool. A process of the
// run's own program that ends meanwhile leaves the lock whole.
#include <sys/file.h>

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

// The run lock file held by this test the way its other holders hold it.
TEST_F(UpdateLock, ARunNamesWhoHoldsTheRunLock) {
  struct Case {
    const char* name;
    int how;
    std::string told;
  };
  const Case cases[] = {
      {"another run", LOCK_EX, "another update run (process " + std::to_string(::getpid()) + ")"},
      {"a writing command of the tool", LOCK_SH, "another ksnup command, which is changing entries"},
  };
  const std::string entry = createEntry(kFileDriven);
  const std::string folder = env_.stateFolder() + "/updates";
  std::filesystem::create_directories(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open((folder + "/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, c.how | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::pwrite(fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    ProcessResult run = driver({"run", entry});
    ::close(fd);
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("the update lock is held by " + c.told), std::string::npos) << run.output;
    EXPECT_EQ(snapshotOf(target()).count("app.dll"), 1u);
    EXPECT_EQ(snapshotOf(target())["app.dll"].content, "old");
  }
}

// While a run holds the update lock, a short process of the run's own
// program (here reading an entry's Time) ends; another program still may not
// write an entry, and the tool, another program too, exits 3.
TEST_F(UpdateLock, AProcessOfTheRunsProgramEndingLeavesTheLockWhole) {
  const std::string entry = createEntry(kFileDriven);
  PausedRun run(this, {"run", entry}, 1);
  ASSERT_TRUE(run.paused());
  for (int i = 0; i < 2; ++i) {
    ProcessResult reading = driver({"time", entry});
    EXPECT_EQ(reading.exitCode, 0) << reading.output;
  }
  Peer writer({binDir() + "/api_peer"});
  const std::string opened = writer.ask("open\t" + entry);
  ASSERT_EQ(opened.substr(0, 2), "0 ") << opened;
  const std::string handle = opened.substr(2);
  EXPECT_EQ(writer.ask("set\tdescription\t" + handle + "\tchanged"), "6007");
  ProcessResult tool = runProcess({binDir() + "/ksnup", "set", entry, "--description", "changed"});
  EXPECT_EQ(tool.exitCode, 3);

  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(snapshotOf(target())["app.dll"].content, "new");
  EXPECT_EQ(writer.ask("set\tdescription\t" + handle + "\tchanged"), "0");
}

}  // namespace
}  // namespace ksntest
