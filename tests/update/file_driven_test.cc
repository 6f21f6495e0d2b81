// FileDriven updates end to end: which files are copied and why, subfolders,
// the byte totals, the plan against the run, and a second run with nothing
// to do.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

// Each case builds small source and target trees with chosen contents and times, creates an entry
// from the flag bits below, and passes that entry to driver commands such as plan, run and
// rollback. The commands answer in tagged lines, which linesOf picks out by their first word, and
// the cases compare those lines and the trees on disk with what the files' times and sizes call
// for. Order matters: a plan is read before the run that changes the target, and a second run is
// judged against what the first one left.
constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kSubDirectory = 0x8;
constexpr uint32_t kBacklevel = 0x100;

class FileDrivenUpdate : public UpdateFixture {};

TEST_F(FileDrivenUpdate, CopiesTheTreeKeepsTimesAndModesAndThenHasNothingToDo) {
  put(source(), "app.dll", "new app", 1700000500, 0755);
  put(source(), "sub/readme.txt", "readme", 1700000100, 0640);
  put(source(), "sub/deeper/data.bin", std::string(300000, 'd'), 1700000200);
  put(target(), "app.dll", "old app!", 1700000000, 0644);  // older: replaced
  put(target(), "local.cfg", "mine");                      // the target's own: stays
  const std::string entry = createEntry(kFileDriven | kSubDirectory);

  ProcessResult plan = driver({"plan", entry});
  ASSERT_EQ(plan.exitCode, 0) << plan.output;
  // What follows the tag is kept whole, so a copy line still holds the path, a tab and the reason.
  std::vector<std::string> planned = linesOf(plan.output, "copy");
  EXPECT_EQ(planned, (std::vector<std::string>{"app.dll\tnewer", "sub/deeper/data.bin\tmissing",
                                               "sub/readme.txt\tmissing"}));
  // net: 7 - 8 + 6 + 300000; full: 7 + 6 + 300000 (the entry is not one-pass).
  EXPECT_EQ(linesOf(plan.output, "totals"), std::vector<std::string>{"300005\t300013"});
  EXPECT_EQ(linesOf(plan.output, "folder"), (std::vector<std::string>{"sub", "sub/deeper"}));

  ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(linesOf(run.output, "outcome"), std::vector<std::string>{"updated"});
  // The run did what the plan said.
  std::vector<std::string> copied = linesOf(run.output, "copied");
  // The copied lines are compared without regard to the order in which the run reported them; the
  // planned names are already in byte order.
  std::sort(copied.begin(), copied.end());
  std::vector<std::string> plannedNames;
  for (const std::string& line : planned) plannedNames.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(copied, plannedNames);

  Snapshot expected = snapshotOf(source());
  // The source has no local.cfg, so the target's own is added to the expected tree. Had the run
  // deleted it, this would still add an entry, and the comparison would fail.
  expected["local.cfg"] = snapshotOf(target())["local.cfg"];
  EXPECT_EQ(snapshotOf(target()), expected) << describe(snapshotOf(target()));
  EXPECT_TRUE(leftovers().empty());
  ProcessResult time = driver({"time", entry});
  // atoll gives 0 when the output does not start with a number, so an error text fails here too.
  EXPECT_GT(std::atoll(time.output.c_str()), 1700000000) << time.output;

  ProcessResult again = driver({"run", entry});
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(linesOf(again.output, "outcome"), std::vector<std::string>{"nothing to do"});
  EXPECT_TRUE(linesOf(again.output, "copied").empty());
}

// Folders are walked side by side; the plan still lists every file in the
// byte order of its path, the files of a folder among those of its
// subfolders ('.' sorts before '/', '0' after it).
TEST_F(FileDrivenUpdate, ThePlanListsFilesInPathOrderWhateverFolderTheyAreIn) {
  const std::vector<std::string> paths = {"a.txt", "a/b", "a/c.d/e", "a/c/f", "a/c0", "a0",
                                          "b",     "c.d/x", "c/y/z", "c0/w"};
  // The files are made in reverse, so that an order taken from their creation cannot pass for path
  // order.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) put(source(), *it, *it, 1700000100);
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  ProcessResult plan = driver({"plan", entry});
  ASSERT_EQ(plan.exitCode, 0) << plan.output;
  std::vector<std::string> planned;
  for (const std::string& line : linesOf(plan.output, "copy")) planned.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(planned, paths);
}

// Both passes only plan, so the second finds the same trees as the first, and the flag alone
// accounts for a different answer.
TEST_F(FileDrivenUpdate, DecidesEachFileByTimeSizeAndBacklevel) {
  struct Case {
    const char* name;
    int64_t sourceTime;
    std::string sourceContent;
    int64_t targetTime;  // 0: the target lacks the file
    std::string targetContent;
    const char* withoutBacklevel;  // the reason, or "" for no copy
    const char* withBacklevel;
  };
  // Times are from the source's side: "older" means a source older than the target. For
  // older-size.txt the source is 900 seconds older and has 2 bytes against 1. Without the flag the
  // size decides; with it the time gives the reason first.
  const Case cases[] = {
      {"missing.txt", 1700000000, "a", 0, "", "missing", "missing"},
      {"newer.txt", 1700000900, "b", 1700000000, "b", "newer", "newer"},
      {"older.txt", 1700000000, "c", 1700000900, "c", "", "older"},
      {"older-size.txt", 1700000000, "dd", 1700000900, "d", "different size", "older"},
      {"size.txt", 1700000000, "eee", 1700000000, "e", "different size", "different size"},
      {"same.txt", 1700000000, "f", 1700000000, "f", "", ""},
  };
  for (const Case& c : cases) {
    put(source(), c.name, c.sourceContent, c.sourceTime);
    if (c.targetTime != 0) put(target(), c.name, c.targetContent, c.targetTime);
  }
  for (bool backlevel : {false, true}) {
    const std::string entry = createEntry(kFileDriven | (backlevel ? kBacklevel : 0));
    ProcessResult plan = driver({"plan", entry});
    std::vector<std::string> copies = linesOf(plan.output, "copy");
    for (const Case& c : cases) {
      const std::string reason = backlevel ? c.withBacklevel : c.withoutBacklevel;
      // The whole name before the tab must match: size.txt is also the end of older-size.txt, so a
      // search for the text alone could find the wrong line.
      auto found = std::find_if(copies.begin(), copies.end(), [&](const std::string& line) {
        return line.substr(0, line.find('\t')) == c.name;
      });
      if (reason.empty()) {
        EXPECT_EQ(found, copies.end()) << c.name << " backlevel " << backlevel;
      } else {
        // This must stop the test, because the next line reads through the iterator.
        ASSERT_NE(found, copies.end()) << c.name << " backlevel " << backlevel;
        EXPECT_EQ(found->substr(found->find('\t') + 1), reason) << c.name;
      }
    }
  }
}

TEST_F(FileDrivenUpdate, WithoutSubDirectoryTakesTheTopFolderOnlyAndASecondRunCopiesNothing) {
  put(source(), "top.txt", "top");
  put(source(), "sub/below.txt", "below");
  // Backlevel makes the second run stricter: a copy left with a later time than its source would
  // be chosen again as "older", where without the flag an equal size would let it pass.
  for (uint32_t extra : {0u, kBacklevel}) {
    const std::string entry = createEntry(kFileDriven | extra);
    ProcessResult run = driver({"run", entry});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(std::filesystem::exists(target() + "/top.txt"));
    EXPECT_FALSE(std::filesystem::exists(target() + "/sub"));
    ProcessResult again = driver({"run", entry});
    EXPECT_EQ(linesOf(again.output, "outcome"), std::vector<std::string>{"nothing to do"})
        << again.output;
  }
}

TEST_F(FileDrivenUpdate, UpdatesFromAShareIntoAShareThroughTheDriveMap) {
  DriveMap drives(env_);
  // The files are put through local paths, while the entry below names the same folders by their
  // network paths. The target's Help folder does not exist until the first run.
  const std::string from = drives.makeShare("fileserver", "updates") + "/help";
  const std::string to = drives.makeShare("workstation", "kestrin");
  put(from, "app.dll", "from the network", 1700000900);
  put(from, "sub/topic.hlp", "topic", 1700000900);
  const std::string entry = createEntry(kFileDriven | kSubDirectory, "", {},
                                        "\\\\fileserver\\updates\\help",
                                        "\\\\workstation\\kestrin\\Help");
  ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(snapshotOf(to + "/Help"), snapshotOf(from));
  // The backup folder stands beside the target, in the share, not inside the target.
  put(from, "app.dll", "newer still", 1700000999);
  // Only app.dll has changed, from 1700000900 to 1700000999, so this run replaces a file the first
  // run had put there.
  ASSERT_EQ(driver({"run", entry}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(to + "/Help/app.dll"));
  int backups = 0;
  for (const auto& item : std::filesystem::directory_iterator(to)) {
    // rfind with position 0 tests for a prefix, and the comparison adds 1 for each folder name
    // that has it.
    backups += item.path().filename().string().rfind(".Help.ksnup-backup-", 0) == 0;
  }
  EXPECT_EQ(backups, 1);
  ProcessResult back = driver({"rollback", entry});
  ASSERT_EQ(back.exitCode, 0) << back.output;
  // The rollback undoes the second run alone: the file returns to the first run's content and is
  // not removed.
  EXPECT_EQ(readFile(to + "/Help/app.dll"), "from the network");
}

TEST_F(FileDrivenUpdate, AProgramThatHasTheOldFileOpenKeepsItAndIsReported) {
  put(source(), "app.dll", "new app", 1700000900);
  put(source(), "other.dll", "other, new", 1700000900);
  put(target(), "app.dll", "old app", 1700000000);
  put(target(), "other.dll", "other, old", 1700000000);
  const std::string entry = createEntry(kFileDriven);
  // The file is opened before the run, so the descriptor stays with the old file whatever the name
  // leads to afterwards.
  int open = ::open((target() + "/app.dll").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Both files are replaced, but only the one held open is reported, and the run still ends with
  // 0.
  EXPECT_EQ(linesOf(run.output, "open"), std::vector<std::string>{"app.dll"});
  // The read below leaves the last byte zero, so the buffer always ends as a string.
  char buffer[32] = {0};
  // Old and new content are both 7 bytes long, so the count shows only a full read; the text
  // compared next tells which file it was.
  EXPECT_EQ(pread(open, buffer, sizeof buffer - 1, 0), 7);
  EXPECT_STREQ(buffer, "old app");  // the rename left the open file alone
  close(open);
  // Opening by name now reaches the new file, while the descriptor above still read the old one.
  EXPECT_EQ(readFile(target() + "/app.dll"), "new app");
}

}  // namespace
}  // namespace ksntest
