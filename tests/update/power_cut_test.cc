// A power cut at any point of an update or a rollback leaves, once recovery
// has run, a target that is wholly old or wholly new with the record of
// placed files of that tree, no staged or temporary file, no journal and no
// backup folder but the one an update in place keeps; a target that ended
// new rolls back to exactly the old tree. Before any recovery, a new level
// file never stands beside files that are not new.
//
// The run is recorded once (recording_kernel.cc). For each point of the
// record, every tree the disk may hold after a cut there (power_cut_model.h)
// is written out in place of the folders the run changes, in the test's own
// folders, since the journal names them by absolute path; the store is put
// back as it was before the run. Trees seen before are not checked again.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "update/power_cut_model.h"
#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kPkgDriven = 0x4;
constexpr uint32_t kSubDirectory = 0x8;
constexpr const char* kLevelFile = "QPTFIDX";
// Up to this many open choices at one point, every combination is tried;
// past it the bounded family. The small tree's ten renames into place, each
// kept or lost, give 2^10 trees at one point of its commit, each recovered
// and rolled back: with eight all the scenarios take about 40 s, with ten
// the first three alone over 80 s.
constexpr std::size_t kAllSubsetsUpTo = 8;
// Failing states reported in full; the rest are counted.
constexpr int kFailuresShown = 5;

class PowerCut;

struct Scenario {
  const char* name;
  // Makes the source, the target and the entry; the entry's number.
  std::function<std::string(PowerCut&)> prepare;
  // What is recorded: "run" or "rollback", with these options.
  const char* command;
  std::vector<std::string> options;
};

// Names the scenario in the messages of a failed test.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class PowerCut : public UpdateFixture, public ::testing::WithParamInterface<Scenario> {
 public:
  std::string smallTree() {
    for (int f = 0; f < 10; ++f) {
      put(source(), "folder0/file" + std::to_string(f) + ".dat", std::string(4096, static_cast<char>('a' + f)),
          1700000000 + f);
    }
    return createEntry(kFileDriven | kSubDirectory);
  }

  // A source that replaces, adds (in a new folder), deletes and moves the level.
  std::string replaceAddDelete() {
    putReplacingSource();
    putOldTarget();
    return createEntry(kPkgDriven, "", {"list.pkg"});
  }

  std::string replaceAddDeleteUpdated() {
    std::string entry = replaceAddDelete();
    original_ = snapshotOf(target());
    ProcessResult run = driver({"run", entry});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return entry;
  }

 protected:
  // The store's files, kept before the run and put back before each recovery.
  void keepStore() {
    for (const auto& item : std::filesystem::directory_iterator(env_.configFolder())) {
      if (item.is_regular_file()) store_[item.path().string()] = readFile(item.path().string());
    }
  }
  void putBackStore() {
    for (const auto& item : std::filesystem::directory_iterator(env_.configFolder())) {
      if (item.is_regular_file() && store_.count(item.path().string()) == 0) {
        std::filesystem::remove(item.path());
      }
    }
    for (const auto& [path, bytes] : store_) writeFile(path, bytes);
  }

  // Files a finished recovery must not leave: staged, temporary, journals.
  std::vector<std::string> strays(const PowerCutModel& model) const {
    std::vector<std::string> out = leftovers();
    for (const std::string& root : model.roots()) {
      for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = item.path().filename().string();
        if (name.find(".tmp.") != std::string::npos || name.ends_with("-next")) out.push_back(item.path());
      }
    }
    return out;
  }

  // A program that meets the new level file in the target, before any
  // recovery ran, meets every new file beside it: an update puts the level
  // in place last, a rollback puts the old one back first.
  std::string levelShowsOnlyNewFiles() const {
    const auto level = updated_.find(kLevelFile);
    if (level == updated_.end() || original_.count(kLevelFile) == 0 ||
        original_.at(kLevelFile) == level->second) {
      return {};
    }
    Snapshot seen;
    for (const auto& [name, info] : snapshotOf(target())) {
      const std::string last = name.substr(name.rfind('/') + 1);
      if (last.rfind(".ksnup-", 0) != 0) seen[name] = info;  // staged, not yet in place
    }
    if (seen.count(kLevelFile) == 0 || seen.at(kLevelFile) != level->second || seen == updated_) return {};
    return "before recovery, the new level file stands beside files that are not new:\n" + describe(seen);
  }

  // What is wrong after recovery from `state`; empty when all is well.
  std::string checkRecovery(const PowerCutModel& model, const PowerCutModel::State& state) {
    model.materialise(state);
    std::string wrong = levelShowsOnlyNewFiles();
    putBackStore();
    ProcessResult recovered = driver({"recover"});
    if (recovered.exitCode != 0) wrong += "recovery failed: " + recovered.output + "\n";
    const Snapshot after = snapshotOf(target());
    if (after != before_ && after != after_) wrong += "the target is neither old nor new:\n" + describe(after);
    for (const std::string& stray : strays(model)) wrong += "left behind: " + stray + "\n";
    // The record of placed files describes the tree the target ended as.
    if (after == before_ && readFile(placedRecord()) != placedBefore_) {
      wrong += "the record of placed files is not the one of the tree before the run\n";
    } else if (after == after_ && after != before_ && readFile(placedRecord()) != placedAfter_) {
      wrong += "the record of placed files is not the one of the tree after the run\n";
    }
    // The backup folder goes with an update undone or rolled back, and stays
    // beside one in place for its rollback.
    const std::size_t backups = backupFolders().size();
    if (backups != (after == updated_ ? 1u : 0u)) {
      wrong += std::to_string(backups) + " backup folders beside the target\n";
    }
    ++(after == updated_ ? endedUpdated_ : endedOriginal_);
    if (wrong.empty() && after == updated_) {
      ProcessResult back = driver({"rollback", entry_});
      const Snapshot rolledBack = snapshotOf(target());
      if (back.exitCode != 0 || rolledBack != original_) {
        wrong += "the rollback after recovery did not give the old tree: " + back.output + "\n" +
                 describe(rolledBack);
      }
    }
    return wrong;
  }

  std::string placedRecord() const { return env_.stateFolder() + "/updates/entry-" + entry_ + ".placed"; }

  std::string entry_;
  std::string placedBefore_;  // the record of placed files before the recorded run
  std::string placedAfter_;   // and after it
  Snapshot original_;  // the tree before the update
  Snapshot updated_;   // the tree the update made
  Snapshot before_;    // the target before the recorded run
  Snapshot after_;     // and after it
  std::map<std::string, std::string> store_;
  int endedUpdated_ = 0;
  int endedOriginal_ = 0;
};

TEST_P(PowerCut, RecoveryFromEveryStateACutMayLeaveEndsWhollyOldOrWhollyNew) {
  const Scenario& scenario = GetParam();
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::create_directories(c_ + "/Kestrin");
  std::filesystem::create_directories(env_.stateFolder() + "/updates");
  original_ = snapshotOf(target());
  entry_ = scenario.prepare(*this);
  ASSERT_FALSE(HasFatalFailure());
  before_ = snapshotOf(target());
  placedBefore_ = readFile(placedRecord());
  keepStore();
  PowerCutModel model({c_ + "/Kestrin", env_.stateFolder()});
  const std::string record = env_.root() + "/changes.record";
  // One worker, so the record, and the states counted, are the same each time.
  std::vector<std::string> args = {scenario.command, entry_, "--workers", "1", "--record", record};
  args.insert(args.end(), scenario.options.begin(), scenario.options.end());
  ProcessResult run = driver(args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  after_ = snapshotOf(target());
  placedAfter_ = readFile(placedRecord());
  ASSERT_NE(before_, after_);
  updated_ = std::string(scenario.command) == "run" ? after_ : before_;
  if (std::string(scenario.command) == "run") original_ = before_;
  std::string problem;
  ASSERT_TRUE(model.readRecord(readFile(record), &problem)) << problem;
  // KSNUP_SHOW_CHANGES=1 lists the recorded changes, to read a failure by.
  if (std::getenv("KSNUP_SHOW_CHANGES") != nullptr) {
    for (const Change& c : model.changes()) std::cout << c.shown.substr(0, 120) << "\n";
  }

  std::set<std::string> checked;
  std::size_t enumerated = 0;
  int failures = 0;
  for (std::size_t prefix = 0; prefix <= model.changeCount(); ++prefix) {
    std::size_t here = 0;
    for (const PowerCutModel::State& state : model.statesAfter(prefix, kAllSubsetsUpTo, &here)) {
      if (!checked.insert(state.key).second) continue;
      const std::string wrong = checkRecovery(model, state);
      if (wrong.empty()) continue;
      if (++failures <= kFailuresShown) ADD_FAILURE() << state.description << "\n" << wrong;
    }
    enumerated += here;
  }
  EXPECT_EQ(failures, 0) << "states whose recovery went wrong";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("changes", static_cast<int>(model.changeCount()));
  RecordProperty("prefixes", static_cast<int>(model.changeCount() + 1));
  RecordProperty("states_enumerated", static_cast<int>(enumerated));
  RecordProperty("states_checked", static_cast<int>(checked.size()));
  std::cout << "[ power cut ] " << scenario.name << ": " << model.changeCount() << " changes, "
            << model.changeCount() + 1 << " prefixes, " << enumerated << " states enumerated, "
            << checked.size() << " distinct states checked (" << endedOriginal_ << " recovered to the tree before "
            << "the update, " << endedUpdated_ << " to the updated one), " << failures << " failed, " << seconds
            << " s\n";
}

const Scenario kScenarios[] = {
    {"SmallTreeFreshTarget", [](PowerCut& t) { return t.smallTree(); }, "run", {}},
    {"ReplaceAddDeleteAndLevel", [](PowerCut& t) { return t.replaceAddDelete(); }, "run", {}},
    {"RollbackOfReplaceAddDelete", [](PowerCut& t) { return t.replaceAddDeleteUpdated(); }, "rollback", {}},
    // The staging made durable by one fsync per folder instead of a syncfs.
    {"SmallTreeFreshTargetFsyncEach", [](PowerCut& t) { return t.smallTree(); }, "run", {"--fsync-each"}},
    {"ReplaceAddDeleteFsyncEach", [](PowerCut& t) { return t.replaceAddDelete(); }, "run", {"--fsync-each"}},
};

INSTANTIATE_TEST_SUITE_P(, PowerCut, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace ksntest
