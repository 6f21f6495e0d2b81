// Keeping an entry's target in shape through the ksnup tool, as an
// administrator does: update --repair puts back what verify finds damaged,
// hold and unhold keep the timer's runs off an entry, --remove-dropped takes
// away what the source dropped (and only that), delete takes the entry's
// backup and records with it, a first install is never "the same level",
// and a package list names the lines it cannot read.
#include <nlohmann/json.hpp>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each flag is a bit of its own, so they combine with |: kFileDriven | kSubDirectory is 0x9.
constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kPkgDriven = 0x4;
constexpr uint32_t kSubDirectory = 0x8;

class EntryUpkeep : public UpdateFixture {
 protected:
  // Hands the exit code and output back unchecked, since several tests expect the tool to fail.
  ProcessResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }
  // The exit code is not checked, because plans of unknown or refused entries are read through
  // here too. Output that is not JSON makes the parse throw, which fails the test.
  Json plan(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"check"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--json");
    const ProcessResult run = ksnup(all);
    return Json::parse(run.output);
  }
  // Returns the array under "entries", so even a run of one entry is read as [0]. The status check
  // is an EXPECT because gtest's ASSERT macros need a function that returns void.
  Json updateReport(const std::vector<std::string>& args, int status = 0) {
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--json");
    const ProcessResult run = ksnup(all);
    EXPECT_EQ(run.exitCode, status) << run.output;
    return Json::parse(run.output)["entries"];
  }
  // Keeps the order of the report, and callers compare against an ordered vector, so a changed
  // order fails them as well.
  static std::vector<std::string> filesOf(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item["file"].get<std::string>());
    return out;
  }
  // Writes `content` into a target file and gives it back its time, so that
  // neither time nor (with the same length) size tells the change.
  void damageInPlace(const std::string& relative, const std::string& content) {
    // The stat has to come before the write, which sets a new modification time. A failed ASSERT
    // in here leaves only this helper, and the calling test goes on.
    const std::string path = target() + "/" + relative;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    writeFile(path, content);
    // The first element is the access time and the second the modification time; both get the old
    // modification time, down to the nanosecond.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

// Three kinds of damage are made at an unchanged level: changed contents, a missing file, and
// changed contents with no source file left to repair from. The first two must be repaired, the
// third only reported.
TEST_F(EntryUpkeep, RepairPutsBackWhatVerifyFindsDamagedWhateverTheLevelSays) {
  put(source(), "QPTFIDX", "V1R0M0", 1700000500);
  put(source(), "app.dll", "new app", 1700000900);
  put(source(), "sub/help.hlp", "help", 1700000900);
  put(source(), "gone.dll", "gone", 1700000900);
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  ASSERT_EQ(updateReport({entry})[0]["outcome"], "updated");

  damageInPlace("app.dll", "bad app");  // same size, same time
  fs::remove(target() + "/sub/help.hlp");
  damageInPlace("gone.dll", "GONE");
  fs::remove(source() + "/gone.dll");  // the source no longer offers it

  // Differences give exit code 6, and both the text and the JSON output must offer the exact
  // repair command for this entry.
  const ProcessResult verify = ksnup({"verify", entry});
  EXPECT_EQ(verify.exitCode, 6) << verify.output;
  EXPECT_NE(verify.output.find("ksnup update " + entry + " --repair"), std::string::npos)
      << verify.output;
  EXPECT_EQ(Json::parse(ksnup({"verify", entry, "--json"}).output)["repair"],
            "ksnup update " + entry + " --repair");
  // The level is the same: a plain update sees nothing to do.
  EXPECT_EQ(updateReport({entry})[0]["outcome"], "nothing to do");

  // Parsed here and not through updateReport, because a dry run prints the plan itself, with
  // "copy" and "delete" at the top level. The real repair below still reports "updated", which
  // shows that the dry run left the damage in place.
  const Json repair = Json::parse(ksnup({"update", entry, "--repair", "--dry-run", "--json"}).output);
  EXPECT_EQ(repair["repair"], true);
  // Three files are damaged but two can be copied; gone.dll shows up in the warnings instead. This
  // is an ASSERT because the next lines index both elements.
  ASSERT_EQ(repair["copy"].size(), 2u) << repair.dump(1);
  EXPECT_EQ(repair["copy"][0]["file"], "app.dll");
  EXPECT_EQ(repair["copy"][0]["reason"], "damaged");
  EXPECT_EQ(repair["copy"][1]["file"], "sub/help.hlp");
  EXPECT_EQ(repair["copy"][1]["reason"], "missing");
  EXPECT_EQ(repair["delete"], Json::array()) << "a repair at the same level only puts files back";
  EXPECT_NE(repair["warnings"].dump().find("gone.dll"), std::string::npos) << repair.dump(1);

  const Json done = updateReport({entry, "--repair"});
  EXPECT_EQ(done[0]["outcome"], "updated");
  EXPECT_EQ(readFile(target() + "/app.dll"), "new app");
  EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "help");
  EXPECT_EQ(readFile(target() + "/gone.dll"), "GONE") << "nothing to repair it from";
  const Json after = Json::parse(ksnup({"verify", entry, "--json"}).output);
  EXPECT_EQ(filesOf(after["differences"]), std::vector<std::string>{"gone.dll"});
  // The repair is an update like any other: a rollback takes it back.
  ASSERT_EQ(ksnup({"rollback", entry}).exitCode, 0);
  // Rollback returns to the state just before the repair, damage included, and not to the one
  // before the first install.
  EXPECT_EQ(readFile(target() + "/app.dll"), "bad app");
  EXPECT_FALSE(fs::exists(target() + "/sub/help.hlp"));
}

TEST_F(EntryUpkeep, AHeldEntryIsLeftAloneUntilReleasedOrForcedByNumber) {
  put(source(), "app.dll", "new app", 1700000900);
  put(target(), "app.dll", "old app", 1700000000);
  const std::string held = createEntry(kFileDriven);
  fs::create_directories(c_ + "/other");
  // Created second, so it is element 1 in the --all report below, after the held entry.
  const std::string other = createEntry(kFileDriven, "", {}, kSourceWindows, "C:\\other");
  ASSERT_EQ(ksnup({"hold", held}).exitCode, 0);
  EXPECT_EQ(plan({held})["held"], true);

  // The default status 0 applies here: under --all a held entry is skipped without making the run
  // fail, while naming it without --force gives exit code 1.
  const Json all = updateReport({"--all"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["outcome"], "held");
  EXPECT_EQ(all[1]["outcome"], "updated");
  EXPECT_EQ(readFile(target() + "/app.dll"), "old app");

  const ProcessResult byNumber = ksnup({"update", held});
  EXPECT_EQ(byNumber.exitCode, 1) << byNumber.output;
  EXPECT_NE(byNumber.output.find("held"), std::string::npos) << byNumber.output;
  EXPECT_EQ(readFile(target() + "/app.dll"), "old app");
  // Forcing by number passes the hold once but does not lift it, as the "held" outcome under --all
  // further down shows.
  EXPECT_EQ(updateReport({held, "--force"})[0]["outcome"], "updated");
  EXPECT_EQ(readFile(target() + "/app.dll"), "new app");
  // --force with --all is about levels, never about holds.
  ASSERT_EQ(ksnup({"rollback", held}).exitCode, 0);
  EXPECT_EQ(updateReport({"--all", "--force"})[0]["outcome"], "held");

  ASSERT_EQ(ksnup({"unhold", held}).exitCode, 0);
  EXPECT_EQ(plan({held})["held"], false);
  EXPECT_EQ(updateReport({"--all"})[0]["outcome"], "updated");
  EXPECT_EQ(ksnup({"hold", "42"}).exitCode, 1);
}

// Only the files an update of this entry placed go, and only while they are
// still what it placed; rollback brings them back.
TEST_F(EntryUpkeep, RemoveDroppedTakesAwayOnlyWhatThisEntryPlacedAndRollbackBringsItBack) {
  // Both passes use the same folders, so the files and the update records of the first pass are
  // cleared before the second begins.
  for (bool removeDropped : {true, false}) {
    SCOPED_TRACE(removeDropped ? "on" : "off");
    fs::remove_all(source());
    fs::remove_all(target());
    fs::remove_all(c_ + "/outside");
    fs::remove_all(env_.stateFolder() + "/updates");
    put(source(), "app.dll", "app", 1700000900);
    put(source(), "old.dll", "old", 1700000900);
    put(source(), "sub/help.hlp", "help", 1700000900);
    put(source(), "link.dll", "link", 1700000900);
    put(target(), "user.txt", "the user's own", 1700000000);
    put(c_ + "/outside", "secret", "outside");
    const std::string entry = createEntry(kFileDriven | kSubDirectory);
    ASSERT_EQ(ksnup({"set", entry, "--remove-dropped", removeDropped ? "on" : "off"}).exitCode, 0);
    ASSERT_EQ(updateReport({entry})[0]["outcome"], "updated");

    // Each dropped file meets a different case: old.dll stays as placed and may go, sub/help.hlp
    // gets other contents, and link.dll becomes a symbolic link. The last two must stay and be
    // named in the warnings.
    for (const char* dropped : {"old.dll", "sub/help.hlp", "link.dll"}) fs::remove(source() + "/" + dropped);
    // "HELP" has the size of "help" and the time is put back, so only the contents show that the
    // file is no longer what was placed.
    damageInPlace("sub/help.hlp", "HELP");  // changed since it was placed
    fs::remove(target() + "/link.dll");
    fs::create_symlink(c_ + "/outside/secret", target() + "/link.dll");
    // Gives both passes a file to copy, so the "updated" outcome with the option off does not
    // depend on a deletion.
    put(source(), "app.dll", "app 2", 1700001000);

    const Json planned = plan({entry});
    if (!removeDropped) {
      EXPECT_EQ(planned["delete"], Json::array()) << planned.dump(1);
      EXPECT_EQ(updateReport({entry})[0]["outcome"], "updated");
      EXPECT_EQ(readFile(target() + "/old.dll"), "old");
      continue;
    }
    ASSERT_EQ(planned["delete"].size(), 1u) << planned.dump(1);
    EXPECT_EQ(planned["delete"][0]["file"], "old.dll");
    EXPECT_EQ(planned["delete"][0]["reason"], "dropped by the source");
    const std::string warnings = planned["warnings"].dump();
    EXPECT_NE(warnings.find("sub/help.hlp"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("link.dll"), std::string::npos) << warnings;
    const ProcessResult table = ksnup({"check", entry});
    EXPECT_NE(table.output.find("delete  dropped"), std::string::npos) << table.output;

    const Json done = updateReport({entry});
    // The braces build the one-element array ["old.dll"], not a plain string.
    EXPECT_EQ(done[0]["deleted"], Json{"old.dll"});
    EXPECT_FALSE(fs::exists(target() + "/old.dll"));
    EXPECT_EQ(readFile(target() + "/user.txt"), "the user's own");
    EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "HELP");
    EXPECT_TRUE(fs::is_symlink(target() + "/link.dll"));
    // The link leads out of the target, so this catches a removal or a write that followed it.
    EXPECT_EQ(readFile(c_ + "/outside/secret"), "outside");
    // Once deleted, the file is no longer in the record: nothing more goes.
    EXPECT_EQ(plan({entry})["delete"], Json::array());

    ASSERT_EQ(ksnup({"rollback", entry}).exitCode, 0);
    EXPECT_EQ(readFile(target() + "/old.dll"), "old");
    // Only the second update is undone: app.dll goes from "app 2" back to "app", not away.
    EXPECT_EQ(readFile(target() + "/app.dll"), "app");
  }
}

TEST_F(EntryUpkeep, DeleteTakesTheBackupFolderAndTheRecordsWithTheEntry) {
  put(source(), "app.dll", "new app", 1700000900);
  put(target(), "app.dll", "old app", 1700000000);
  const std::string entry = createEntry(kFileDriven);
  ASSERT_EQ(updateReport({entry})[0]["outcome"], "updated");
  ASSERT_EQ(backupFolders().size(), 1u);
  const std::string updates = env_.stateFolder() + "/updates";
  // Checked before the delete, so that finding no records afterwards proves they were removed and
  // not that they never existed.
  ASSERT_TRUE(fs::exists(updates + "/entry-" + entry + ".last"));
  ASSERT_TRUE(fs::exists(updates + "/entry-" + entry + ".placed"));

  const ProcessResult deleted = ksnup({"delete", entry});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
  EXPECT_TRUE(backupFolders().empty());
  for (const auto& item : fs::directory_iterator(updates)) {
    // rfind with position 0 tests for a prefix, giving 0 only when the name starts with it. The
    // closing dot keeps entry 1 from matching a file such as entry-10.last.
    EXPECT_NE(item.path().filename().string().rfind("entry-" + entry + ".", 0), 0u) << item.path();
  }
  EXPECT_EQ(readFile(target() + "/app.dll"), "new app") << "the target itself stays";
}

TEST_F(EntryUpkeep, TheLevelLineSaysWhatWasDecidedAndAFirstInstallHappens) {
  // An all-zero level is the hard case: it would equal a missing level if that were read as zeros,
  // and the first install would be skipped.
  put(source(), "QPTFIDX", "V0R0M0", 1700000500);
  put(source(), "app.dll", "app", 1700000900);
  const std::string entry = createEntry(kFileDriven);
  const Json first = plan({entry});
  EXPECT_EQ(first["level"], "no level file in the target: the files decide");
  // The order is part of the check: the level file comes after the files it speaks for.
  EXPECT_EQ(filesOf(first["copy"]), (std::vector<std::string>{"app.dll", "QPTFIDX"}));
  EXPECT_EQ(updateReport({entry})[0]["outcome"], "updated");
  EXPECT_EQ(readFile(target() + "/QPTFIDX"), "V0R0M0");

  const Json same = plan({entry});
  EXPECT_EQ(same["level"], "same level");
  EXPECT_GT(same["spaceFree"].get<uint64_t>(), 0u) << "free space is shown at the same level too";
  EXPECT_EQ(plan({"42"})["level"], "not checked: no such entry");
  // With a signature required, the check refuses before it compares levels, and the level line
  // must say so instead of claiming a result.
  const std::string signedEntry = createEntry(kFileDriven, "", {}, kSourceWindows, "C:\\signed");
  ASSERT_EQ(ksnup({"set", signedEntry, "--require-signature", "on"}).exitCode, 0);
  EXPECT_EQ(plan({signedEntry})["level"], "not checked: the signature was refused");
}

TEST_F(EntryUpkeep, PackageListsNameTheirUnknownLinesAndTheListOfAMissingMember) {
  put(source(), "app.dll", "app", 1700000900);
  put(source(), "a.pkg", "MBRF app.dll\r\nXXXX b.dll\r\nmbrf c.dll\r\n\r\nDLTF old.dll\r\n");
  put(target(), "old.dll", "12345", 1700000000);
  const std::string entry = createEntry(kPkgDriven, "", {"a.pkg"});
  const Json planned = plan({entry});
  ASSERT_FALSE(planned.contains("refusal")) << planned.dump(1);
  // The list as the plan reached it: through the drive map's link.
  ASSERT_EQ(planned["unknownRecords"].size(), 2u) << planned.dump(1);
  // The path is taken from the first record and put into the expected value below, so both records
  // must name the same list.
  const std::string list = planned["unknownRecords"][0]["list"].get<std::string>();
  EXPECT_TRUE(list.ends_with("/updates/help/a.pkg")) << list;
  EXPECT_EQ(planned["unknownRecords"],
            Json::parse(R"([{"list": ")" + list + R"(", "line": 2, "text": "XXXX b.dll"},
                            {"list": ")" + list + R"(", "line": 3, "text": "mbrf c.dll"}])"));
  // app.dll brings 3 bytes and the deleted old.dll frees 5, so the total is -2: it has to be
  // signed.
  EXPECT_EQ(planned["netByteTotal"], 3 - 5) << "the deletion counts in the net total";
  const ProcessResult table = ksnup({"check", entry});
  EXPECT_NE(table.output.find(list + ", line 2: XXXX b.dll"), std::string::npos) << table.output;
  EXPECT_EQ(updateReport({entry})[0]["outcome"], "updated");
  EXPECT_EQ(readFile(target() + "/app.dll"), "app");

  // b.dll and c.dll were not in the source either, but their lines were not understood and so did
  // not stop the update. A line that is understood and names an absent file refuses the whole
  // plan.
  put(source(), "a.pkg", "MBRF app.dll\r\nMBRF missing.dll\r\n");
  const Json refused = plan({entry});
  const std::string why = refused["refusal"].get<std::string>();
  // The refusal must lead to the cause: the list by the same path as before, the line and the
  // missing file.
  EXPECT_NE(why.find(list), std::string::npos) << why;
  EXPECT_NE(why.find("line 2"), std::string::npos) << why;
  EXPECT_NE(why.find("missing.dll"), std::string::npos) << why;
}

}  // namespace
}  // namespace ksntest
