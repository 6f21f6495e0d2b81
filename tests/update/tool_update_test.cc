// The update commands of the ksnup tool, run as a user runs them: check and
// update --dry-run give the same plan, update N and update --all, rollback,
// JSON output, a progress bar on a terminal only, and the exit statuses 0,
// 2, 3, 4 and 5.
#include <nlohmann/json.hpp>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

// Tests OR these bits together: 0x1 | 0x8 is 9, which createEntry passes to the driver as the
// decimal text "9".
constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kSubDirectory = 0x8;

class ToolUpdate : public UpdateFixture {
 protected:
  // Gives every test one file of each kind: app.dll is 900 seconds newer in the source, and
  // sub/help.hlp is absent from the target. Both versions of app.dll are 7 bytes long, so their
  // size cannot tell them apart.
  ToolUpdate() {
    put(source(), "app.dll", "new app", 1700000900);
    put(source(), "sub/help.hlp", "help", 1700000900);
    put(target(), "app.dll", "old app", 1700000000);
  }
  ProcessResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }
};

TEST_F(ToolUpdate, CheckAndDryRunPlanAlikeAndTheUpdateDoesWhatTheyPlanned) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  // Holds content, mode and last-write time, so the comparisons below also catch a file rewritten
  // with the same bytes.
  const Snapshot before = snapshotOf(target());
  ProcessResult check = ksnup({"check", entry, "--json"});
  ASSERT_EQ(check.exitCode, 0) << check.output;
  ProcessResult dry = ksnup({"update", entry, "--dry-run", "--json"});
  ASSERT_EQ(dry.exitCode, 0) << dry.output;
  EXPECT_EQ(snapshotOf(target()), before);
  nlohmann::json plan = nlohmann::json::parse(check.output);
  nlohmann::json dryPlan = nlohmann::json::parse(dry.output);
  plan.erase("spaceFree");  // other programs write to the same disk meanwhile
  dryPlan.erase("spaceFree");
  EXPECT_EQ(plan, dryPlan);
  ASSERT_EQ(plan["copy"].size(), 2u) << check.output;
  EXPECT_EQ(plan["copy"][0]["file"], "app.dll");
  EXPECT_EQ(plan["copy"][0]["reason"], "newer");
  EXPECT_EQ(plan["copy"][1]["file"], "sub/help.hlp");
  EXPECT_EQ(plan["copy"][1]["reason"], "missing");
  EXPECT_EQ(plan["netByteTotal"], 4);  // 7 - 7 + 4
  // Counts whole files without subtracting what they replace: 7 + 4 = 11, the same figure the real
  // run reports as bytesCopied.
  EXPECT_EQ(plan["fullByteTotal"], 11);

  ProcessResult run = ksnup({"update", entry, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const nlohmann::json report = nlohmann::json::parse(run.output);
  // Indexing a const json array past its end is undefined, so the size is asserted before entry 0
  // is read.
  ASSERT_EQ(report["entries"].size(), 1u);
  EXPECT_EQ(report["entries"][0]["outcome"], "updated");
  // Braces around two plain strings make a JSON array, so the order of the copied files is
  // compared too.
  EXPECT_EQ(report["entries"][0]["copied"], (nlohmann::json{"app.dll", "sub/help.hlp"}));
  EXPECT_EQ(report["entries"][0]["bytesCopied"], 11);

  ProcessResult again = ksnup({"update", entry});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("nothing to do"), std::string::npos) << again.output;

  // The run that found nothing to do must not count as the update to undo: rollback still has to
  // bring back the old app.dll and remove sub along with its file.
  ProcessResult back = ksnup({"rollback", entry});
  EXPECT_EQ(back.exitCode, 0) << back.output;
  EXPECT_EQ(snapshotOf(target()), before);
}

TEST_F(ToolUpdate, DrawsAProgressBarOnATerminalOnly) {
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  // The shell gets the program, the entry and this path as $0, $1 and $2, so none of them is
  // spliced into the command text.
  const std::string errors = env_.root() + "/stderr.txt";
  // Standard error to a file: no bar.
  ProcessResult plain = runProcess(
      {"/bin/sh", "-c", "\"$0\" update \"$1\" 2>\"$2\"", binDir() + "/ksnup", entry, errors});
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_EQ(readFile(errors), "");
  EXPECT_NE(plain.output.find("entry " + entry + ": updated"), std::string::npos) << plain.output;

  // On a terminal (script gives the run one): the bar with files, bytes and rate.
  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  // The rollback just before makes both files due again, hence "2/2 files" below. With -e, script
  // returns the command's own exit status, which the assertion needs.
  ProcessResult onTerminal = runProcess(
      {"/usr/bin/script", "-qec", binDir() + "/ksnup update " + entry, "/dev/null"});
  ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.output;
  EXPECT_NE(onTerminal.output.find("\r["), std::string::npos) << onTerminal.output;
  EXPECT_NE(onTerminal.output.find("2/2 files"), std::string::npos) << onTerminal.output;
  EXPECT_NE(onTerminal.output.find("MiB/s"), std::string::npos) << onTerminal.output;
}

TEST_F(ToolUpdate, ExitStatusesTellLockVetoAndFailedEntries) {
  const std::string good = createEntry(kFileDriven | kSubDirectory);
  // Must be set before the run that is to be vetoed and unset before --all, since the vetoing
  // entry still exists and takes part there. Only EXPECT checks stand in between, so a failed one
  // cannot skip the unsetenv.
  setenv("KSNUP_TEST_PRE_RESULT", "9", 1);
  const std::string vetoing =
      createEntry(kFileDriven, binDir() + "/ksnup_recording_callback.so");
  ProcessResult vetoed = ksnup({"update", vetoing});
  EXPECT_EQ(vetoed.exitCode, 5) << vetoed.output;
  unsetenv("KSNUP_TEST_PRE_RESULT");

  put(source(), "p.pkg", "MBRF ..\\..\\escape\r\n");
  const std::string hostile = createEntry(0x4, "", {"p.pkg"});
  ProcessResult all = ksnup({"update", "--all", "--json"});
  EXPECT_EQ(all.exitCode, 4) << all.output;  // one entry failed, the others went on
  const nlohmann::json reports = nlohmann::json::parse(all.output)["entries"];
  // Reports come in order of creation: good, vetoing, hostile.
  ASSERT_EQ(reports.size(), 3u) << all.output;
  EXPECT_EQ(reports[0]["outcome"], "updated");
  // The report holds the number as an integer, while createEntry returns text.
  EXPECT_EQ(reports[2]["entry"], std::stoi(hostile));
  EXPECT_EQ(reports[2]["outcome"], "failed");
  ProcessResult refused = ksnup({"check", hostile, "--json"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_NE(nlohmann::json::parse(refused.output)["refusal"].get<std::string>().find("line 1"),
            std::string::npos)
      << refused.output;

  // Taken last because the holder keeps the lock until the test ends, and the runs above need it
  // free. Even --force has to stop at it.
  Peer holder({binDir() + "/lock_peer"});
  ASSERT_EQ(holder.ask("acquire"), "1");
  ProcessResult locked = ksnup({"update", good, "--force"});
  EXPECT_EQ(locked.exitCode, 3) << locked.output;
  EXPECT_EQ(ksnup({"rollback", good}).exitCode, 3);
}

TEST_F(ToolUpdate, MisuseIsRefused) {
  // No entry is created in this test, so "100" is a well-formed number that names nothing, while
  // "x" is no number at all.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"update"}, {"update", "1", "--all"},
                                             {"check"}, {"rollback", "100"}, {"check", "x"}}) {
    EXPECT_EQ(ksnup(args).exitCode, 2) << args.size();
  }
}

}  // namespace
}  // namespace ksntest
