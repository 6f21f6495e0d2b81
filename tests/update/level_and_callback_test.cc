// The level files decide first; the callbacks come before the first change
// and after the last, a veto stops everything, a failing post-update
// callback rolls the update back unless asked to keep it.
#include <signal.h>
#include <stdlib.h>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

// Covers what can stop or undo an update apart from the file comparison: the level file QPTFIDX
// and the callback library. The level tests set up both trees and check the outcome, the target or
// the message log. The callback tests mostly steer the recording library through environment
// variables that the driver inherits, then compare the call log, the exit code and the target with
// the starting snapshot. Those variables must be set before the driver starts.
constexpr uint32_t kFileDriven = 0x1;

class LevelUpdate : public UpdateFixture {};

TEST_F(LevelUpdate, EachLevelResultDecidesTheRun) {
  struct Case {
    const char* what;
    const char* sourceLevel;  // nullptr: a folder named QPTFIDX
    int64_t sourceTime;
    const char* targetLevel;  // nullptr: no level file in the target
    int64_t targetTime;
    std::vector<std::string> extra;  // driver options
    const char* outcome;
    bool levelCopied;  // the target's level file holds the source's afterwards
  };
  // Times are compared first: equal times end the run even though V1R2M0 and V1R1M0 differ. With
  // different times the texts decide, and the source need not be the later one: the levels differ
  // row updates although its source file is 500 seconds older. A missing target level lets the
  // update go on, and --force overrides equal texts.
  const Case cases[] = {
      {"same time", "V1R2M0", 1700000000, "V1R1M0", 1700000000, {}, "nothing to do", false},
      {"same text", "V1R1M0", 1700000500, "V1R1M0", 1700000000, {}, "nothing to do", false},
      {"same, forced", "V1R1M0", 1700000500, "V1R1M0", 1700000000, {"--force"}, "updated", true},
      {"levels differ", "V1R2M0", 1700000000, "V1R1M0", 1700000500, {}, "updated", true},
      {"no target level", "V1R0M1", 1700000000, nullptr, 0, {}, "updated", true},
      {"malformed", "v1R2M0", 1700000500, "V1R1M0", 1700000000, {}, "failed", false},
      {"unreadable", nullptr, 0, "V1R1M0", 1700000000, {}, "failed", false},
  };
  for (const Case& c : cases) {
    // Both trees are rebuilt for every row, as an earlier update would leave its level file
    // behind. app.dll is newer in the source each time, so a target left alone is due to the level
    // check and not to the files.
    std::filesystem::remove_all(source());
    std::filesystem::remove_all(target());
    put(source(), "app.dll", "new", 1700000900);
    put(target(), "app.dll", "old", 1700000000);
    if (c.sourceLevel != nullptr) put(source(), "QPTFIDX", c.sourceLevel, c.sourceTime);
    else std::filesystem::create_directories(source() + "/QPTFIDX");
    if (c.targetLevel != nullptr) put(target(), "QPTFIDX", c.targetLevel, c.targetTime);
    const Snapshot before = snapshotOf(target());
    const std::string entry = createEntry(kFileDriven);
    std::vector<std::string> args = {"run", entry};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult run = driver(args);
    EXPECT_EQ(linesOf(run.output, "outcome"), std::vector<std::string>{c.outcome})
        << c.what << "\n" << run.output;
    Snapshot after = snapshotOf(target());
    if (std::string(c.outcome) == "updated") {
      EXPECT_EQ(after["app.dll"].content, "new") << c.what;
    } else {
      EXPECT_EQ(after, before) << c.what;
    }
    if (c.levelCopied) {
      EXPECT_EQ(after["QPTFIDX"].content, c.sourceLevel) << c.what;
      // Snapshot times are in nanoseconds, the table's in seconds: 1700000500 becomes
      // 1700000500000000000.
      EXPECT_EQ(after["QPTFIDX"].modified, c.sourceTime * 1000000000) << c.what;
    } else {
      EXPECT_EQ(after.count("QPTFIDX"), before.count("QPTFIDX")) << c.what;
      if (before.count("QPTFIDX") != 0) {
        EXPECT_EQ(after["QPTFIDX"], before.at("QPTFIDX")) << c.what;
      }
    }
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(LevelUpdate, AFailedLevelCheckIsRecordedInTheMessageLog) {
  // The X where V is expected makes the text malformed. The log must hold both this cause and the
  // entry it stopped.
  put(source(), "QPTFIDX", "X1R2M0", 1700000500);
  put(target(), "QPTFIDX", "V1R1M0", 1700000000);
  const std::string entry = createEntry(kFileDriven);
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::string log = messageLog();
  EXPECT_NE(log.find("level text is not well formed"), std::string::npos) << log;
  EXPECT_NE(log.find("The update of entry " + entry + " was not started"), std::string::npos)
      << log;
}

// Sets the recording callback library's variables for one test.
class CallbackVariables {
 public:
  // Changes this process's own environment, which the driver inherits when it starts, so the
  // object must live until the test's last driver call.
  CallbackVariables(const std::string& log, const char* pre, const char* post) {
    setenv("KSNUP_TEST_CALLBACK_LOG", log.c_str(), 1);
    setenv("KSNUP_TEST_PRE_RESULT", pre, 1);
    setenv("KSNUP_TEST_POST_RESULT", post, 1);
  }
  // Without this, later tests in the same process would keep the results, for example a veto of 7.
  ~CallbackVariables() {
    unsetenv("KSNUP_TEST_CALLBACK_LOG");
    unsetenv("KSNUP_TEST_PRE_RESULT");
    unsetenv("KSNUP_TEST_POST_RESULT");
  }
  CallbackVariables(const CallbackVariables&) = delete;
  CallbackVariables& operator=(const CallbackVariables&) = delete;
};

class CallbackUpdate : public UpdateFixture {
 protected:
  // The snapshot comes last, so that it holds the finished starting state: the old app.dll and no
  // added.dll. A rollback must therefore remove the added file as well as restore the replaced
  // one.
  CallbackUpdate() {
    put(source(), "app.dll", "new", 1700000900);
    put(source(), "added.dll", "added", 1700000900);
    put(target(), "app.dll", "old", 1700000000);
    before_ = snapshotOf(target());
  }
  std::string library() const { return binDir() + "/ksnup_recording_callback.so"; }
  std::string callLog() const { return env_.root() + "/calls.log"; }
  Snapshot before_;
};

TEST_F(CallbackUpdate, CallsPreBeforeAndPostAfterButNeverTheMigrationCallbacks) {
  CallbackVariables variables(callLog(), "0", "0");
  const std::string entry = createEntry(kFileDriven, library());
  ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readLines(callLog()), (std::vector<std::string>{"pre-update", "post-update"}));
  EXPECT_EQ(snapshotOf(target())["added.dll"].content, "added");
}

TEST_F(CallbackUpdate, AVetoStopsTheUpdateBeforeAnythingIsTouched) {
  CallbackVariables variables(callLog(), "7", "0");
  const std::string entry = createEntry(kFileDriven, library());
  ProcessResult run = driver({"run", entry});
  // A veto has its own exit code, 5, apart from the 1 of a failed update.
  EXPECT_EQ(run.exitCode, 5) << run.output;
  EXPECT_EQ(linesOf(run.output, "outcome"), std::vector<std::string>{"vetoed"});
  EXPECT_EQ(readLines(callLog()), std::vector<std::string>{"pre-update"});
  EXPECT_EQ(snapshotOf(target()), before_);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_NE(messageLog().find("stopped by its pre-update callback (result 7)"), std::string::npos)
      << messageLog();
}

TEST_F(CallbackUpdate, AFailingPostCallbackRollsBackUnlessKeepIsAsked) {
  CallbackVariables variables(callLog(), "0", "3");
  const std::string entry = createEntry(kFileDriven, library());
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("rolled back"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), before_) << describe(snapshotOf(target()));
  EXPECT_TRUE(leftovers().empty());

  // The rollback has restored the starting state, so this run does the same work and gets the same
  // 3 from the callback; --keep alone makes the difference.
  ProcessResult kept = driver({"run", entry, "--keep"});
  EXPECT_EQ(kept.exitCode, 0) << kept.output;
  EXPECT_NE(kept.output.find("kept"), std::string::npos) << kept.output;
  EXPECT_EQ(snapshotOf(target())["app.dll"].content, "new");
}

TEST_F(CallbackUpdate, AnUpdateFinishedAfterAKillStillGetsItsPostCallback) {
  CallbackVariables variables(callLog(), "0", "0");
  const std::string entry = createEntry(kFileDriven, library());
  // Steps: journal, two files staged, backups linked, durable, committed,
  // then the first rename.
  ProcessResult killed = driver({"run", entry, "--workers", "1", "--stop-at", "7"});
  // By the steps above, 1 is the journal, 2 and 3 the staged files, 4 the backups, 5 durable and 6
  // committed. Step 7 falls after the commit, so recovery must finish the update, not undo it. A
  // single worker keeps this count predictable.
  ASSERT_EQ(killed.signal, SIGKILL) << killed.output;
  EXPECT_EQ(readLines(callLog()), std::vector<std::string>{"pre-update"});
  ProcessResult recovered = driver({"recover"});
  EXPECT_EQ(recovered.exitCode, 0) << recovered.output;
  // The pre-update callback is not asked a second time; recovery adds only the call that was still
  // due.
  EXPECT_EQ(readLines(callLog()), (std::vector<std::string>{"pre-update", "post-update"}));
  EXPECT_EQ(snapshotOf(target())["added.dll"].content, "added");
}

// No recording variables are needed, as no callback code ever runs; the message log must name the
// library that failed.
TEST_F(CallbackUpdate, ACallbackLibraryThatCannotBeLoadedStopsTheUpdate) {
  const std::string entry = createEntry(kFileDriven, env_.root() + "/no-such-library.so");
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(snapshotOf(target()), before_);
  EXPECT_NE(messageLog().find("no-such-library.so\" could not be loaded"), std::string::npos)
      << messageLog();
}

}  // namespace
}  // namespace ksntest
