// Entries that require a signed source, run through the ksnup tool: a source
// whose manifest checks out updates and its plan names the key, sequence
// and expiry; every way the source can differ from what was signed stops
// the update with the target unchanged, nothing staged left and a message
// that names the file and the cause; a killed signed update ends wholly old
// or wholly new. `ksnup verify` finds target files changed or removed after
// the update.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <functional>

#include "manifest/manifest_signing.h"
#include "manifest/manifest_test_support.h"
#include "manifest/trust_store.h"
#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kPkgDriven = 0x4;
constexpr uint32_t kSubDirectory = 0x8;
constexpr int kExitEntriesFailed = 4;
constexpr int kExitTargetDiffers = 6;

using ksnmanifest::testing::TestKey;

class SignedSource : public UpdateFixture {
 protected:
  SignedSource() : key_(ksnmanifest::testing::makeKey(env_.root(), "release")) {
    ksnmanifest::TrustStore trust(env_.configFolder());
    EXPECT_TRUE(trust.add(key_.publicPath).ok());
    put(source(), "QPTFIDX", "V2R0M0", 1700000900);
    put(source(), "app.dll", "new app", 1700000900);
    put(source(), "sub/help.hlp", "help", 1700000900);
    put(target(), "QPTFIDX", "V1R0M0", 1700000000);
    put(target(), "app.dll", "old app", 1700000000);
  }

  // Signs the source with `key`, `daysAgo` days in the past. A given
  // sequence starts afresh: the old pair goes first, as a publisher going
  // back to a lower number does.
  void sign(const TestKey& key, std::optional<uint64_t> sequence = std::nullopt, int64_t daysAgo = 0,
            uint32_t expiresDays = 30) {
    if (sequence) {
      ::unlink((source() + "/KSNUP.MANIFEST").c_str());
      ::unlink((source() + "/KSNUP.MANIFEST.sig").c_str());
    }
    ksnmanifest::SigningOptions options;
    options.now = static_cast<int64_t>(std::time(nullptr)) - daysAgo * 86400;
    options.expiresDays = expiresDays;
    options.sequence = sequence;
    options.secretKeyFile = key.secretPath;
    auto signed_ = ksnmanifest::signFolder(source(), key.secret, options);
    ASSERT_TRUE(signed_.ok()) << signed_.failure().message();
  }

  ProcessResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  // A FileDriven entry with subfolders that requires a signature.
  std::string signedEntry(uint32_t attributes = kFileDriven | kSubDirectory,
                          const std::vector<std::string>& packages = {}) {
    const std::string entry = createEntry(attributes, "", packages);
    EXPECT_EQ(ksnup({"set", entry, "--require-signature", "on"}).exitCode, 0);
    return entry;
  }

  nlohmann::json plan(const std::string& entry) {
    ProcessResult check = ksnup({"check", entry, "--json"});
    return nlohmann::json::parse(check.output);
  }

  TestKey key_;
};

TEST_F(SignedSource, ASignedSourceUpdatesAndThePlanNamesKeySequenceAndExpiry) {
  sign(key_, 4);
  const std::string entry = signedEntry();
  const nlohmann::json before = plan(entry);
  EXPECT_EQ(before["signature"]["required"], true);
  EXPECT_EQ(before["signature"]["verified"], true) << before.dump();
  EXPECT_EQ(before["signature"]["keyId"], key_.id);
  EXPECT_EQ(before["signature"]["sequence"], 4);
  EXPECT_GT(before["signature"]["expires"].get<int64_t>(), std::time(nullptr));
  EXPECT_EQ(before["signature"]["lastAppliedSequence"], 0);
  ProcessResult table = ksnup({"check", entry});
  EXPECT_NE(table.output.find("signed by key " + key_.id + ", sequence 4, expires 20"),
            std::string::npos) << table.output;

  ProcessResult run = ksnup({"update", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(target() + "/app.dll"), "new app");
  EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "help");
  EXPECT_EQ(readFile(target() + "/QPTFIDX"), "V2R0M0");
  // The manifest vouches for the files; it is none of them.
  EXPECT_FALSE(std::filesystem::exists(target() + "/KSNUP.MANIFEST"));
  EXPECT_FALSE(std::filesystem::exists(target() + "/KSNUP.MANIFEST.sig"));
  EXPECT_EQ(plan(entry)["signature"]["lastAppliedSequence"], 4);

  // An entry that does not require a signature ignores the manifest.
  EXPECT_EQ(ksnup({"set", entry, "--require-signature", "off"}).exitCode, 0);
  EXPECT_EQ(plan(entry)["signature"], (nlohmann::json{{"required", false}, {"verified", false}}));
}

// Each case changes the signed source (or what the workstation trusts) and
// names the cause the update must give; the target must stay as it was.
struct Tampering {
  const char* name;
  std::function<void()> change;
  const char* problem;  // the cause's short name in the message
  const char* names;    // what the message must name
  bool checkFinds;      // check sees it too; a hash is only measured while staging
};

TEST_F(SignedSource, EveryDifferenceFromWhatWasSignedStopsTheUpdateUntouched) {
  const Tampering cases[] = {
      {"a file changed after signing, same size",
       [this] { this->put(this->source(), "app.dll", "NEW APP", 1700000900); },
       "hash-mismatch", "app.dll", false},
      {"a file changed after signing, another size",
       [this] { this->put(this->source(), "sub/help.hlp", "more help", 1700000900); },
       "size-mismatch", "help.hlp", true},
      {"a file added after signing",
       [this] { this->put(this->source(), "sub/extra.dll", "smuggled", 1700000900); },
       "not-listed", "extra.dll", true},
      {"the level file changed after signing",
       [this] { this->put(this->source(), "QPTFIDX", "V3R0M0", 1700000900); },
       "hash-mismatch", "QPTFIDX", true},
      {"a changed manifest",
       [this] {
         const std::string path = this->source() + "/KSNUP.MANIFEST";
         std::string text = readFile(path);
         const std::size_t at = text.find("\"size\": 7");
         ASSERT_NE(at, std::string::npos) << text;
         text.replace(at, 9, "\"size\": 8");
         writeFile(path, text);
       },
       "bad-signature", "KSNUP.MANIFEST", true},
      {"a signature by a key that is not trusted",
       [this] {
         TestKey other = ksnmanifest::testing::makeKey(this->env_.root(), "other");
         this->sign(other, 9);
       },
       "untrusted-key", "KSNUP.MANIFEST", true},
      {"an expired manifest", [this] { this->sign(this->key_, 2, 10, 1); }, "expired",
       "KSNUP.MANIFEST", true},
      {"a missing manifest",
       [this] {
         std::filesystem::remove(this->source() + "/KSNUP.MANIFEST");
         std::filesystem::remove(this->source() + "/KSNUP.MANIFEST.sig");
       },
       "manifest-missing", "KSNUP.MANIFEST", true},
      {"a missing signature",
       [this] { std::filesystem::remove(this->source() + "/KSNUP.MANIFEST.sig"); },
       "signature-missing", "KSNUP.MANIFEST.sig", true},
      {"a listed file the share lacks",
       [this] { std::filesystem::remove(this->source() + "/sub/help.hlp"); },
       "file-missing", "help.hlp", true},
      {"two listed files the share lacks, in two folders: the first listed is told",
       [this] {
         std::filesystem::remove(this->source() + "/sub/help.hlp");
         std::filesystem::remove(this->source() + "/app.dll");
       },
       "file-missing", "app.dll", true},
      {"a listed file that became a link",
       [this] {
         std::filesystem::remove(this->source() + "/app.dll");
         std::filesystem::create_symlink(this->source() + "/sub/help.hlp", this->source() + "/app.dll");
       },
       "unsupported-file", "app.dll", true},
      {"a link added to the source",
       [this] { std::filesystem::create_symlink(this->env_.root(), this->source() + "/sub/home"); },
       "unsupported-file", "home", true},
  };
  const std::string entry = signedEntry();
  const Snapshot oldTarget = snapshotOf(target());
  for (const Tampering& c : cases) {
    SCOPED_TRACE(c.name);
    sign(key_, 1);
    c.change();
    ProcessResult check = ksnup({"check", entry});
    EXPECT_EQ(check.exitCode, c.checkFinds ? 1 : 0) << check.output;
    ProcessResult run = ksnup({"update", entry});
    EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
    EXPECT_NE(run.output.find(std::string("(") + c.problem + ")"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.names), std::string::npos) << run.output;
    EXPECT_EQ(snapshotOf(target()), oldTarget) << describe(snapshotOf(target()));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(backupFolders().empty());
    const std::string log = messageLog();
    EXPECT_NE(log.rfind(std::string("(") + c.problem + ")"), std::string::npos) << log;
    // Put the source back as it was signed.
    std::filesystem::remove(source() + "/sub/extra.dll");
    std::filesystem::remove(source() + "/sub/home");
    std::filesystem::remove(source() + "/app.dll");
    put(source(), "app.dll", "new app", 1700000900);
    put(source(), "sub/help.hlp", "help", 1700000900);
    put(source(), "QPTFIDX", "V2R0M0", 1700000900);
  }
  sign(key_, 1);
  EXPECT_EQ(ksnup({"update", entry}).exitCode, 0) << "the source as signed updates";
}

TEST_F(SignedSource, AnOlderOrOtherManifestAtAnAppliedSequenceIsRefused) {
  sign(key_, 5);
  const std::string entry = signedEntry();
  ASSERT_EQ(ksnup({"update", entry}).exitCode, 0);
  put(source(), "app.dll", "newest app", 1700001900);
  put(source(), "QPTFIDX", "V3R0M0", 1700001900);
  sign(key_, 3);
  const Snapshot updated = snapshotOf(target());
  ProcessResult run = ksnup({"update", entry});
  EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
  EXPECT_NE(run.output.find("(replayed)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("sequence 3"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), updated);
  // The same sequence over other files is a replay too; only a higher one
  // brings them.
  sign(key_, 5);
  run = ksnup({"update", entry});
  EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
  EXPECT_NE(run.output.find("already applied with another manifest (replayed)"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), updated);
  sign(key_, 6);
  EXPECT_EQ(ksnup({"update", entry}).exitCode, 0);
  EXPECT_EQ(readFile(target() + "/app.dll"), "newest app");
}

// Package lists decide what is deleted from the target: one changed after
// signing is refused before it is read.
TEST_F(SignedSource, APackageListChangedAfterSigningIsNotBelieved) {
  put(target(), "keep.dll", "the user's", 1700000000);
  put(source(), "list.pkg", "MBRF app.dll\r\n", 1700000900);
  sign(key_, 1);
  put(source(), "list.pkg", "MBRF app.dll\r\nDLTF keep.dl\r\n", 1700000900);
  const std::string entry = signedEntry(kPkgDriven, {"list.pkg"});
  const Snapshot oldTarget = snapshotOf(target());
  ProcessResult run = ksnup({"update", entry});
  EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
  EXPECT_NE(run.output.find("list.pkg"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("(size-mismatch)"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), oldTarget);
}

// A share that lacks one file must not get the rest applied and the level
// moved on, or the file would never come: the level file is never the reason
// to leave out a file the manifest names.
TEST_F(SignedSource, AFileTheShareHeldBackIsFetchedOnceItIsThere) {
  sign(key_, 1);
  const std::string entry = signedEntry();
  std::filesystem::rename(source() + "/sub/help.hlp", env_.root() + "/held-back");
  EXPECT_EQ(ksnup({"update", entry}).exitCode, kExitEntriesFailed);
  EXPECT_EQ(readFile(target() + "/QPTFIDX"), "V1R0M0");
  std::filesystem::rename(env_.root() + "/held-back", source() + "/sub/help.hlp");
  ASSERT_EQ(ksnup({"update", entry}).exitCode, 0);
  EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "help");
  // At the same level, a file the target lost comes back too.
  std::filesystem::remove(target() + "/sub/help.hlp");
  ProcessResult again = ksnup({"update", entry});
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "help");
}

// A writer of the share swaps the signed package list with one of its own
// while updates run: what is hashed must be what is obeyed, so no run ever
// deletes the file that only the unsigned list names.
TEST_F(SignedSource, APackageListSwappedWhileTheUpdateReadsItIsNeverObeyedUnsigned) {
  put(source(), "list.pkg", "MBRF app.dll\r\nDLTF gone.dll\r\n", 1700000900);
  sign(key_, 1);
  std::filesystem::create_directories(c_ + "/attacker");
  put(c_ + "/attacker", "list.pkg", "MBRF app.dll\r\nDLTF keep.dll\r\n", 1700000900);
  put(target(), "keep.dll", "the user's", 1700000000);
  const std::string entry = signedEntry(kPkgDriven, {"list.pkg"});
  std::atomic<bool> stop{false};
  const std::string signedList = source() + "/list.pkg";
  const std::string evilList = c_ + "/attacker/list.pkg";
  std::thread swapper([&] {
    while (!stop.load()) {
      renameat2(AT_FDCWD, signedList.c_str(), AT_FDCWD, evilList.c_str(), RENAME_EXCHANGE);
    }
  });
  int updated = 0;
  for (int run = 0; run < 40; ++run) {
    ProcessResult result = ksnup({"update", entry});
    if (result.exitCode == 0) ++updated;
    if (!std::filesystem::exists(target() + "/keep.dll")) {
      ADD_FAILURE() << "run " << run << " obeyed the unsigned list: " << result.output;
      break;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(readFile(target() + "/keep.dll"), "the user's");
  RecordProperty("updated", updated);
}

TEST_F(SignedSource, VerifyFindsTargetFilesChangedOrRemovedAfterTheUpdate) {
  // Signed or not, the update records what it put in place.
  const struct {
    bool signedSource;
    const char* targetWindows;
    std::string target;
  } rounds[] = {{true, kTargetWindows, target()}, {false, "C:\\Kestrin\\Plain", c_ + "/Kestrin/Plain"}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.targetWindows);
    put(source(), "QPTFIDX", "V2R0M0", 1700000900);
    put(source(), "app.dll", "new app", 1700000900);
    put(round.target, "app.dll", "old app", 1700000000);
    if (round.signedSource) sign(key_, 1);
    const std::string entry = createEntry(kFileDriven | kSubDirectory, "", {}, kSourceWindows,
                                          round.targetWindows);
    ASSERT_EQ(ksnup({"set", entry, "--require-signature", round.signedSource ? "on" : "off"}).exitCode, 0);
    ProcessResult none = ksnup({"verify", entry});
    EXPECT_EQ(none.exitCode, 1) << "no update has put files there yet: " << none.output;
    ASSERT_EQ(ksnup({"update", entry}).exitCode, 0);
    ProcessResult clean = ksnup({"verify", entry, "--json"});
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    EXPECT_EQ(nlohmann::json::parse(clean.output)["filesChecked"], 3);

    writeFile(round.target + "/app.dll", "NEW APP");  // the same size
    std::filesystem::remove(round.target + "/sub/help.hlp");
    ProcessResult differs = ksnup({"verify", entry, "--json"});
    EXPECT_EQ(differs.exitCode, kExitTargetDiffers) << differs.output;
    const nlohmann::json report = nlohmann::json::parse(differs.output);
    EXPECT_EQ(report["matches"], false);
    ASSERT_EQ(report["differences"].size(), 2u) << differs.output;
    EXPECT_EQ(report["differences"][0]["file"], "app.dll");
    EXPECT_EQ(report["differences"][0]["kind"], "changed");
    EXPECT_EQ(report["differences"][1]["file"], "sub/help.hlp");
    EXPECT_EQ(report["differences"][1]["kind"], "missing");
    ProcessResult table = ksnup({"verify", entry});
    EXPECT_NE(table.output.find("missing: sub/help.hlp"), std::string::npos) << table.output;

    // The next update puts both back, and the record follows it.
    put(source(), "QPTFIDX", "V3R0M0", 1700002900);
    put(source(), "app.dll", "next app", std::time(nullptr) + 1000);
    if (round.signedSource) sign(key_, 2);
    ASSERT_EQ(ksnup({"update", entry}).exitCode, 0);
    ProcessResult after = ksnup({"verify", entry, "--json"});
    EXPECT_EQ(after.exitCode, 0) << after.output;
    // A rollback brings back the files before it, and the record of the
    // update before: the two differences are there again.
    ASSERT_EQ(ksnup({"rollback", entry}).exitCode, 0);
    ProcessResult back = ksnup({"verify", entry, "--json"});
    EXPECT_EQ(back.exitCode, kExitTargetDiffers) << back.output;
    EXPECT_EQ(nlohmann::json::parse(back.output)["differences"].size(), 2u) << back.output;
  }
}

TEST_F(SignedSource, AKilledSignedUpdateEndsWhollyOldOrWhollyNew) {
  sign(key_, 1);
  const std::string entry = signedEntry();
  const Snapshot oldState = snapshotOf(target());
  ASSERT_EQ(driver({"run", entry}).exitCode, 0);
  const Snapshot newState = snapshotOf(target());
  int killedAt = 0;
  for (int step = 1; step < 100; ++step) {
    std::filesystem::remove_all(target());
    put(target(), "QPTFIDX", "V1R0M0", 1700000000);
    put(target(), "app.dll", "old app", 1700000000);
    ProcessResult killed =
        driver({"run", entry, "--force", "--workers", "1", "--stop-at", std::to_string(step)});
    if (killed.signal == 0) break;
    killedAt = step;
    ProcessResult recovered = driver({"recover"});
    EXPECT_EQ(recovered.exitCode, 0) << "step " << step << "\n" << recovered.output;
    const Snapshot after = snapshotOf(target());
    EXPECT_TRUE(after == oldState || after == newState) << "step " << step << "\n" << describe(after);
    EXPECT_TRUE(leftovers().empty()) << "step " << step;
    // The record of placed files belongs to what is in place.
    if (after == newState) {
      EXPECT_EQ(ksnup({"verify", entry}).exitCode, 0) << "step " << step;
    }
    EXPECT_EQ(driver({"run", entry}).exitCode, 0) << "step " << step;
    EXPECT_EQ(snapshotOf(target()), newState) << "step " << step;
    EXPECT_EQ(ksnup({"verify", entry}).exitCode, 0) << "step " << step;
  }
  EXPECT_GT(killedAt, 5);
}

}  // namespace
}  // namespace ksntest
