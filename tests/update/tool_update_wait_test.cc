// `ksnup update --wait SECONDS`: a run that meets the update lock held by
// another program tries again until the lock is free or the time is up, so a
// timer's run and a person's do not trip over each other. The holder is the
// lock peer, a program of another path; the bounds on the time are loose, as
// the machine is shared.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;

class ToolUpdateWait : public UpdateFixture {
 protected:
  ToolUpdateWait() { put(source(), "app.dll", "new app", 1700000900); }

  struct TimedResult {
    ProcessResult result;
    double seconds;
  };
  TimedResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = runProcess(argv);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {result, took.count()};
  }
};

TEST_F(ToolUpdateWait, WaitsForAHolderThatFreesTheLockAndGivesUpOnOneThatDoesNot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "update"
    bool holderFrees;               // after one second
    int exitCode;
    double atLeast, below;          // seconds the run took
  };
  const std::string entry = createEntry(kFileDriven);
  const std::vector<Case> cases = {
      {"one entry, freed", {entry, "--wait", "5"}, true, 0, 0.9, 10.0},
      {"every entry, freed", {"--all", "--wait", "5"}, true, 0, 0.9, 10.0},
      {"one entry, never freed", {entry, "--wait", "1"}, false, 3, 0.9, 6.0},
      {"every entry, never freed", {"--all", "--json", "--wait", "1"}, false, 3, 0.9, 6.0},
      {"no wait", {entry, "--wait", "0"}, false, 3, 0.0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target());
    Peer holder({binDir() + "/lock_peer"});
    ASSERT_EQ(holder.ask("acquire"), "1");
    std::thread freer;
    if (c.holderFrees) {
      freer = std::thread([&holder] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        holder.ask("free");
      });
    }
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TimedResult run = ksnup(args);
    if (freer.joinable()) freer.join();
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.result.output;
    EXPECT_GE(run.seconds, c.atLeast);
    EXPECT_LT(run.seconds, c.below);
    EXPECT_EQ(std::filesystem::exists(target() + "/app.dll"), c.exitCode == 0);
    if (c.exitCode == 3) {
      EXPECT_NE(run.result.output.find("lock held"), std::string::npos) << run.result.output;
    }
  }
}

TEST_F(ToolUpdateWait, RefusesASpanThatIsNoNumberOfSeconds) {
  const std::string entry = createEntry(kFileDriven);
  for (const char* span : {"-1", "x", "1.5", "86401", "", "0x10"}) {
    SCOPED_TRACE(span);
    const TimedResult run = ksnup({"update", entry, "--wait", span});
    EXPECT_EQ(run.result.exitCode, 2) << run.result.output;
  }
  EXPECT_FALSE(std::filesystem::exists(target() + "/app.dll"));
}

}  // namespace
}  // namespace ksntest
