// Trees that a writer of the share or a local user has prepared against the
// update: links inside the target and the source, pipes, lists that end
// lines in LF alone, a target with a very long name. Each case says what
// the run must do and checks that nothing outside the target changed and
// that the target holds exactly what it should. The walk is tried with
// openat2 and with the step-by-step walk of kernels that lack it.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "manifest/manifest_signing.h"
#include "manifest/manifest_test_support.h"
#include "update/update_fixture.h"

namespace ksntest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kPkgDriven = 0x4;
constexpr uint32_t kSubDirectory = 0x8;

class HostileTree : public UpdateFixture {
 public:
  // The cases build their trees through these.
  using UpdateFixture::createEntry;
  using UpdateFixture::put;
  using UpdateFixture::source;
  using UpdateFixture::target;

  using UpdateFixture::driver;

  // A folder of the user's that no update names: nothing may change in it.
  std::string outside() const { return c_ + "/outside"; }

  ProcessResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  static bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
};

struct HostileCase {
  const char* name;
  uint32_t attributes;
  std::vector<std::string> packages;
  // Builds the source, the target and the outside folder.
  std::function<void(HostileTree&)> build;
  bool updates;             // the run ends well; otherwise it is refused untouched
  const char* saysInOutput;  // a text the plan or the run must show
  // What the target must hold afterwards (when the run updates).
  std::function<void(HostileTree&, Snapshot&)> expect;
};

TEST_F(HostileTree, NothingOutsideTheTargetChangesAndTheTargetHoldsOnlyTheSourcesFiles) {
  const HostileCase cases[] = {
      {"a symlinked folder in the target where the source has a folder", kFileDriven | kSubDirectory, {},
       [](HostileTree& t) {
         t.put(t.source(), "etc/passwd", "new passwd", 1700000900);
         t.put(t.outside(), "passwd", "the user's passwd");
         fs::create_directories(t.target());
         fs::create_directory_symlink(t.outside(), t.target() + "/etc");
       },
       false, "symlink", nullptr},
      {"a DLTF through a symlinked folder of the target", kPkgDriven, {"app.pkg"},
       [](HostileTree& t) {
         t.put(t.source(), "app.pkg", "DLTF link\\secret\r\n");
         t.put(t.outside(), "secret", "the user's secret");
         fs::create_directories(t.target());
         fs::create_directory_symlink(t.outside(), t.target() + "/link");
       },
       false, "symlink", nullptr},
      {"a DLTF of a link deletes the link, not what it points at", kPkgDriven, {"app.pkg"},
       [](HostileTree& t) {
         t.put(t.source(), "app.pkg", "DLTF old.lnk\r\n");
         t.put(t.outside(), "secret", "the user's secret");
         fs::create_directories(t.target());
         fs::create_symlink(t.outside() + "/secret", t.target() + "/old.lnk");
       },
       true, "deleted\told.lnk",
       [](HostileTree&, Snapshot& after) { EXPECT_EQ(after.count("old.lnk"), 0u); }},
      {"a source file that links to a private key", kFileDriven, {},
       [](HostileTree& t) {
         t.put(t.outside(), "id", "PRIVATE KEY", 1700000000, 0600);
         t.put(t.source(), "app.dll", "app", 1700000900);
         fs::create_symlink(t.outside() + "/id", t.source() + "/readme.txt");
       },
       true, "skip\treadme.txt: a symlink",
       [](HostileTree&, Snapshot& after) {
         EXPECT_EQ(after.count("readme.txt"), 0u);
         EXPECT_EQ(after["app.dll"].content, "app");
       }},
      {"a source folder that links to the home folder", kFileDriven | kSubDirectory, {},
       [](HostileTree& t) {
         t.put(t.outside(), "home/.ssh/id", "PRIVATE KEY", 1700000000, 0600);
         t.put(t.source(), "app.dll", "app", 1700000900);
         fs::create_directory_symlink(t.outside() + "/home", t.source() + "/docs");
       },
       true, "skip\tdocs: a symlink",
       [](HostileTree&, Snapshot& after) { EXPECT_EQ(after.count("docs"), 0u); }},
      {"a pipe in the source is neither opened nor waited on", kFileDriven, {},
       [](HostileTree& t) {
         t.put(t.source(), "app.dll", "app", 1700000900);
         ASSERT_EQ(mkfifo((t.source() + "/pipe").c_str(), 0644), 0);
       },
       true, "skip\tpipe: not a regular file",
       [](HostileTree&, Snapshot& after) { EXPECT_EQ(after.count("pipe"), 0u); }},
      {"a package member that is a link", kPkgDriven, {"app.pkg"},
       [](HostileTree& t) {
         t.put(t.source(), "app.pkg", "MBRF app.dll\r\nMBRF key.txt\r\n");
         t.put(t.source(), "app.dll", "app", 1700000900);
         t.put(t.outside(), "id", "PRIVATE KEY", 1700000000, 0600);
         fs::create_symlink(t.outside() + "/id", t.source() + "/key.txt");
       },
       true, "skip\tkey.txt: a symlink",
       [](HostileTree&, Snapshot& after) {
         EXPECT_EQ(after.count("key.txt"), 0u);
         EXPECT_EQ(after["app.dll"].content, "app");
       }},
      {"a target file that is a link to a file outside", kFileDriven, {},
       [](HostileTree& t) {
         t.put(t.source(), "app.dll", "new app", 1700000900);
         t.put(t.source(), "QPTFIDX", "V2R0M0", 1700000900);
         t.put(t.outside(), "victim", "the user's file");
         t.put(t.outside(), "level", "V1R0M0");
         fs::create_directories(t.target());
         fs::create_symlink(t.outside() + "/victim", t.target() + "/app.dll");
         fs::create_symlink(t.outside() + "/level", t.target() + "/QPTFIDX");
       },
       true, "copied\tapp.dll",
       [](HostileTree& t, Snapshot& after) {
         EXPECT_FALSE(isLink(t.target() + "/app.dll"));
         EXPECT_EQ(after["app.dll"].content, "new app");
         EXPECT_EQ(after["QPTFIDX"].content, "V2R0M0");
       }},
      {"a package list line that ends in LF alone", kPkgDriven, {"app.pkg"},
       [](HostileTree& t) {
         t.put(t.source(), "app.pkg", "MBRF app.dll\r\nDLTF secret\n");
         t.put(t.source(), "app.dll", "app", 1700000900);
         t.put(t.target(), "secret", "keep");
         t.put(t.target(), "secre", "keep too");
       },
       false, "line 2, does not end in CR LF", nullptr},
      {"a package list that is a link", kPkgDriven, {"app.pkg"},
       [](HostileTree& t) {
         t.put(t.outside(), "list", "DLTF secret\r\n");
         fs::create_symlink(t.outside() + "/list", t.source() + "/app.pkg");
         t.put(t.target(), "secret", "keep");
       },
       false, "symlink", nullptr},
      {"a level file that is a link in the source", kFileDriven, {},
       [](HostileTree& t) {
         t.put(t.outside(), "level", "V9R9M9");
         t.put(t.source(), "app.dll", "app", 1700000900);
         fs::create_symlink(t.outside() + "/level", t.source() + "/QPTFIDX");
       },
       false, "symlink", nullptr},
  };
  for (bool openat2 : {true, false}) {
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? "" : " (step by step)"));
      fs::remove_all(source());
      fs::remove_all(target());
      fs::remove_all(outside());
      fs::create_directories(source());
      fs::create_directories(outside());
      c.build(*this);
      const std::string entry = createEntry(c.attributes, "", c.packages);
      const Snapshot outsideBefore = snapshotOf(outside());
      const Snapshot targetBefore = snapshotOf(target());
      std::vector<std::string> plan = {"plan", entry};
      std::vector<std::string> run = {"run", entry};
      if (!openat2) {
        plan.push_back("--no-openat2");
        run.push_back("--no-openat2");
      }
      const ProcessResult planned = driver(plan);
      const ProcessResult ran = driver(run);
      const std::string said = planned.output + ran.output;
      EXPECT_NE(said.find(c.saysInOutput), std::string::npos) << said;
      EXPECT_EQ(snapshotOf(outside()), outsideBefore);
      Snapshot after = snapshotOf(target());
      if (c.updates) {
        EXPECT_EQ(ran.exitCode, 0) << said;
        if (c.expect) c.expect(*this, after);
      } else {
        EXPECT_EQ(ran.exitCode, 1) << said;
        EXPECT_EQ(after, targetBefore);
      }
      EXPECT_TRUE(leftovers().empty());
      ASSERT_EQ(driver({"delete", entry}).exitCode, 0);
    }
  }
}

TEST_F(HostileTree, ATargetTheUserMadeASymlinkKeepsWorkingAndItsBackupLiesBesideTheRealFolder) {
  put(source(), "app.dll", "new app", 1700000900);
  put(outside(), "real/app.dll", "old app", 1700000000);
  fs::create_directories(c_ + "/Kestrin");
  fs::create_directory_symlink(outside() + "/real", target());
  const std::string entry = createEntry(kFileDriven);
  const ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(outside() + "/real/app.dll"), "new app");
  EXPECT_TRUE(isLink(target()));
  std::vector<std::string> backups;
  for (const auto& item : fs::directory_iterator(outside())) {
    if (item.path().filename().string().rfind(".real.ksnup-backup-", 0) == 0) backups.push_back(item.path());
  }
  EXPECT_EQ(backups.size(), 1u);
  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  EXPECT_EQ(readFile(outside() + "/real/app.dll"), "old app");
}

TEST_F(HostileTree, ALinkReplacedInTheTargetComesBackAsALinkOnRollback) {
  put(source(), "app.dll", "new app", 1700000900);
  put(outside(), "victim", "the user's file");
  fs::create_directories(target());
  fs::create_symlink(outside() + "/victim", target() + "/app.dll");
  const std::string entry = createEntry(kFileDriven);
  ASSERT_EQ(driver({"run", entry}).exitCode, 0);
  EXPECT_FALSE(isLink(target() + "/app.dll"));
  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  EXPECT_TRUE(isLink(target() + "/app.dll"));
  EXPECT_EQ(readFile(outside() + "/victim"), "the user's file");
}

TEST_F(HostileTree, ATargetWithTheLongestNameUpdatesAndRollsBack) {
  const std::string name(250, 'n');
  const std::string longTarget = c_ + "/" + name;
  put(source(), "app.dll", "new app", 1700000900);
  put(longTarget, "app.dll", "old app", 1700000000);
  const std::string entry =
      createEntry(kFileDriven, "", {}, kSourceWindows, std::string("C:\\") + name);
  const ProcessResult run = driver({"run", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(longTarget + "/app.dll"), "new app");
  std::size_t backups = 0;
  for (const auto& item : fs::directory_iterator(c_)) {
    const std::string folder = item.path().filename().string();
    EXPECT_LE(folder.size(), 255u);
    if (folder.find(".ksnup-backup-") != std::string::npos) ++backups;
  }
  EXPECT_EQ(backups, 1u);
  ASSERT_EQ(driver({"rollback", entry}).exitCode, 0);
  EXPECT_EQ(readFile(longTarget + "/app.dll"), "old app");
}

// The plan saw a real folder; the local user swaps it for a link before the
// files are staged. Every step below the target enters folders without
// following links, so nothing is written through it.
TEST_F(HostileTree, AFolderSwappedForALinkDuringTheRunSendsNothingOutside) {
  // Where the link leads: out of the target, or to another folder inside it
  // that the plan never chose.
  const struct {
    const char* name;
    std::string leadsTo;  // the link's text
    std::string watched;  // the folder that must stay as it was
  } cases[] = {
      {"out of the target", outside(), outside()},
      {"to another folder of the target", "other", target() + "/other"},
  };
  for (const auto& c : cases) {
    for (bool openat2 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? "" : ", step by step"));
      fs::remove_all(target());
      fs::remove_all(outside());
      put(source(), "etc/conf/passwd", "new passwd", 1700000900);
      put(target(), "etc/conf/passwd", "old passwd", 1700000000);
      put(outside(), "conf/passwd", "the user's passwd");
      put(target(), "other/conf/passwd", "another passwd");
      const std::string entry = createEntry(kFileDriven | kSubDirectory);
      std::vector<std::string> args = {"run", entry};
      if (!openat2) args.push_back("--no-openat2");
      fs::remove(env_.root() + "/gate-1");  // the gate of the run before
      fs::remove(env_.root() + "/gate-1.paused");
      PausedRun run(this, args, 1);  // the journal is written, nothing staged yet
      ASSERT_TRUE(run.paused());
      fs::rename(target() + "/etc", target() + "/etc.moved");
      fs::create_directory_symlink(c.leadsTo, target() + "/etc");
      const Snapshot before = snapshotOf(c.watched);
      EXPECT_EQ(run.finish(), 1);
      EXPECT_EQ(snapshotOf(c.watched), before);
      ASSERT_EQ(driver({"delete", entry}).exitCode, 0);
    }
  }
}

// The plan saw a regular file in the source; a writer of the share swaps it
// for a link to a private file of the same size and time before it is
// copied. The copy opens the source without following links, so the
// private file never reaches the target.
TEST_F(HostileTree, ASourceFileSwappedForALinkDuringTheRunIsNotCopied) {
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "step by step");
    fs::remove_all(target());
    fs::remove_all(outside());
    put(source(), "readme.txt", "public text", 1700000900);
    put(outside(), "id", "PRIVATE KEY", 1700000900, 0644);
    const std::string entry = createEntry(kFileDriven);
    std::vector<std::string> args = {"run", entry};
    if (!openat2) args.push_back("--no-openat2");
    fs::remove(env_.root() + "/gate-1");
    fs::remove(env_.root() + "/gate-1.paused");
    PausedRun run(this, args, 1);
    ASSERT_TRUE(run.paused());
    fs::remove(source() + "/readme.txt");
    fs::create_symlink(outside() + "/id", source() + "/readme.txt");
    EXPECT_EQ(run.finish(), 1);
    EXPECT_FALSE(fs::exists(target() + "/readme.txt"));
    EXPECT_TRUE(leftovers().empty());
    ASSERT_EQ(driver({"delete", entry}).exitCode, 0);
    fs::remove(source() + "/readme.txt");
  }
}

// A key file that someone else could have written is no key of the user's:
// the source it signed is refused, and check says why the key was passed over.
TEST_F(HostileTree, AKeyFileOthersCanWriteIsNotTrustedAndCheckSaysSo) {
  const ksnmanifest::testing::TestKey key = ksnmanifest::testing::makeKey(env_.root(), "release");
  put(source(), "app.dll", "app", 1700000900);
  ksnmanifest::SigningOptions options;
  options.now = static_cast<int64_t>(std::time(nullptr));
  options.secretKeyFile = key.secretPath;
  ASSERT_TRUE(ksnmanifest::signFolder(source(), key.secret, options).ok());
  const std::string trusted = env_.configFolder() + "/trusted-keys";
  fs::create_directories(trusted);
  chmod(trusted.c_str(), 0700);
  // Anybody may write the file the trusted name leads to.
  put(outside(), "release.pub", readFile(key.publicPath), 1700000000, 0666);
  fs::create_symlink(outside() + "/release.pub", trusted + "/release.pub");
  const std::string entry = createEntry(kFileDriven);
  ASSERT_EQ(ksnup({"set", entry, "--require-signature", "on"}).exitCode, 0);
  const ProcessResult check = ksnup({"check", entry});
  EXPECT_EQ(check.exitCode, 1) << check.output;
  EXPECT_NE(check.output.find("(untrusted-key)"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("warning"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("release.pub"), std::string::npos) << check.output;
  EXPECT_EQ(ksnup({"update", entry}).exitCode, 4);
  EXPECT_FALSE(fs::exists(target() + "/app.dll"));
}

// The records of an update belong to the entry that made it, not to its
// number or to a target it no longer names.
TEST_F(HostileTree, RollbackActsOnlyForTheEntryAndTargetThatWereUpdated) {
  put(source(), "app.dll", "new app", 1700000900);
  put(target(), "app.dll", "old app", 1700000000);
  struct {
    const char* name;
    std::function<std::string(HostileTree&, const std::string&)> change;  // the number rolled back
  } cases[] = {
      // Deleted through the library, as an import --prune does: the records stay.
      {"the number was deleted and taken by a new entry",
       [](HostileTree& t, const std::string& entry) {
         EXPECT_EQ(t.driver({"delete", entry}).exitCode, 0);
         const std::string again = t.createEntry(kFileDriven);
         EXPECT_EQ(again, entry);
         return again;
       }},
      {"the entry was given another target",
       [](HostileTree& t, const std::string& entry) {
         EXPECT_EQ(t.ksnup({"set", entry, "--target", "C:\\Kestrin\\Other"}).exitCode, 0);
         return entry;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(target(), "app.dll", "old app", 1700000000);
    const std::string entry = createEntry(kFileDriven);
    ASSERT_EQ(driver({"run", entry}).exitCode, 0);
    const std::string number = c.change(*this, entry);
    const Snapshot before = snapshotOf(target());
    const ProcessResult back = ksnup({"rollback", number});
    EXPECT_EQ(back.exitCode, 1) << back.output;
    EXPECT_NE(back.output.find("no update of this entry to roll back"), std::string::npos) << back.output;
    EXPECT_EQ(snapshotOf(target()), before);
    ASSERT_EQ(ksnup({"delete", number}).exitCode, 0);
  }
  const ProcessResult unused = ksnup({"rollback", "42"});
  EXPECT_EQ(unused.exitCode, 1) << unused.output;
}

}  // namespace
}  // namespace ksntest
