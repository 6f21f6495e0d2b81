// PkgDriven updates end to end: "MBRF " records copied, "DLTF " records
// deleted (and kept in the backup), and hostile package lists refused before
// anything is touched.
#include <sys/stat.h>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

// Feeds package lists to the driver program and judges it from outside, by exit code, output lines
// and snapshots of the target folder. Files and lists go into the source folder first, createEntry
// then makes an entry naming the lists, and the driver is run on that entry. One test follows two
// good lists from the plan through a run to a second run; the other two feed lists that must be
// refused and check that the target stayed as it was.
constexpr uint32_t kPkgDriven = 0x4;

class PackageDrivenUpdate : public UpdateFixture {};

TEST_F(PackageDrivenUpdate, CopiesMembersAndDeletesWhatTheListsSay) {
  // The list mixes records that count with lines that must have no effect: a comment, a blank
  // line, a deletion of a file the target does not have and a lower-case keyword. The extra spaces
  // and the backslash in the second record must come out as sub/topics.idx.
  put(source(), "help.pkg",
      "; help files\r\nMBRF help.hlp\r\nMBRF   sub\\topics.idx\r\n\r\nDLTF old.hlp\r\n"
      "DLTF never-there.hlp\r\nmbrf unlisted.txt\r\n");
  put(source(), "more.pkg", "MBRF sub/more.txt\r\n");
  put(source(), "help.hlp", "help");
  put(source(), "sub/topics.idx", "topics");
  put(source(), "sub/more.txt", "more");
  put(source(), "unlisted.txt", "not in any list");
  put(target(), "old.hlp", "old help", 1690000000, 0600);
  const std::string entry = createEntry(kPkgDriven, "", {"help.pkg", "more.pkg"});

  // The plan must come before the run, while the three files are still missing and old.hlp is
  // still there.
  ProcessResult plan = driver({"plan", entry});
  EXPECT_EQ(linesOf(plan.output, "copy"),
            (std::vector<std::string>{"help.hlp\tmissing", "sub/topics.idx\tmissing",
                                      "sub/more.txt\tmissing"}));
  EXPECT_EQ(linesOf(plan.output, "delete"), std::vector<std::string>{"old.hlp"});

  // Taken before the run, because old.hlp is compared with its backup copy after the target has
  // lost it.
  const Snapshot before = snapshotOf(target());
  ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(linesOf(run.output, "deleted"), std::vector<std::string>{"old.hlp"});
  Snapshot after = snapshotOf(target());
  EXPECT_EQ(after.count("old.hlp"), 0u);
  EXPECT_EQ(after.count("unlisted.txt"), 0u);
  EXPECT_EQ(after["sub/topics.idx"].content, "topics");
  EXPECT_EQ(after["sub/more.txt"].content, "more");
  // The deleted file is kept, data, mode and time, in the backup beside the target.
  ASSERT_EQ(backupFolders().size(), 1u);
  Snapshot kept = snapshotOf(backupFolders()[0]);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, before.at("old.hlp"));

  // The members are copied and old.hlp is gone, so the same lists ask for nothing more;
  // never-there.hlp must not count as work.
  ProcessResult again = driver({"run", entry});
  EXPECT_EQ(linesOf(again.output, "outcome"), std::vector<std::string>{"nothing to do"})
      << again.output;
}

TEST_F(PackageDrivenUpdate, RefusesHostileListsBeforeAnythingIsCopied) {
  struct Case {
    const char* what;
    std::string list;      // the bytes of the list file "p.pkg"; empty: made below
    const char* expected;  // part of the refusal
  };
  // The line made from this is 5 + 1100 + 11 = 1116 bytes before its CR LF. A reader that cut it
  // into pieces could take the tail, DLTF victim, for a record of its own.
  const std::string longName(1100, 'x');
  const Case cases[] = {
      {"climbs out", "MBRF ok.txt\r\nMBRF ..\\..\\escape.txt\r\n", "p.pkg\", line 2"},
      {"climbs out of the target", "DLTF sub\\..\\..\\..\\victim\r\n", "line 1"},
      {"absolute", "DLTF \\Windows\\system.ini\r\n", "an absolute path"},
      {"drive letter", "MBRF D:\\other\\x\r\n", "drive letter"},
      {"long line smuggling a deletion", "MBRF " + longName + "DLTF victim\r\n",
       "line 1, is longer than"},
      {"empty name", "MBRF ok.txt\r\nMBRF   \r\n", "an empty name"},
      {"a member the source lacks", "MBRF absent.txt\r\n", "which the source lacks"},
      // Read by the CR LF rule, "victimx" would name "victim".
      {"a line ending in LF alone", "MBRF ok.txt\r\nDLTF victimx\n",
       "p.pkg\", line 2, does not end in CR LF"},
      {"a last line without LF", "MBRF ok.txt\r\nDLTF victim", "line 2, does not end in CR LF"},
  };
  put(source(), "ok.txt", "ok");
  put(target(), "victim", "keep me");
  // The cases share one source and one target, and each round overwrites p.pkg. A good first
  // record for ok.txt before a bad second line shows that the whole list is checked before the
  // first copy.
  for (const Case& c : cases) {
    put(source(), "p.pkg", c.list);
    const std::string entry = createEntry(kPkgDriven, "", {"p.pkg"});
    const Snapshot before = snapshotOf(target());
    ProcessResult run = driver({"run", entry});
    EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(snapshotOf(target()), before) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    EXPECT_NE(messageLog().find(c.expected), std::string::npos) << c.what;
  }
}

TEST_F(PackageDrivenUpdate, RefusesAListThatIsNoRegularFileOrANameThatClimbsOut) {
  put(source(), "ok.txt", "ok");
  std::filesystem::create_directories(source() + "/folder.pkg");
  // A plain open for reading waits on a pipe that has no writer, so a driver that opened this list
  // that way would hang here instead of refusing it.
  ASSERT_EQ(mkfifo((source() + "/pipe.pkg").c_str(), 0600), 0);
  const struct {
    const char* listName;
    const char* expected;
  } cases[] = {
      {"folder.pkg", "is not a regular file"},
      {"pipe.pkg", "is not a regular file"},
      {"..\\..\\elsewhere.pkg", "package list name"},
  };
  for (const auto& c : cases) {
    const std::string entry = createEntry(kPkgDriven, "", {c.listName});
    ProcessResult run = driver({"run", entry});
    EXPECT_EQ(run.exitCode, 1) << c.listName << "\n" << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    // This test puts nothing into the target, so a refused run must not even create the folder.
    EXPECT_FALSE(std::filesystem::exists(target())) << c.listName;
  }
}

}  // namespace
}  // namespace ksntest
