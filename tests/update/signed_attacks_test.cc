// The attacks an update system has to hold against, each played against an
// entry that requires a signed source: what the writer of the share (who has
// no key) or the thief of one key does, the refusal the update must give and
// the name of its cause, and the target as it was. A few rows are the
// legitimate routines next to them (a second signer added later, a fresh
// timestamp), which must go through. The run goes through the ksnup tool, so
// the policy is set the way an administrator sets it.
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>

#include "manifest/manifest_signing.h"
#include "manifest/manifest_test_support.h"
#include "manifest/trust_store.h"
#include "update/update_fixture.h"

namespace ksntest {
namespace {

constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kSubDirectory = 0x8;
constexpr int kExitEntriesFailed = 4;

using ksnmanifest::testing::TestKey;

class SignedAttacks : public UpdateFixture {
 public:  // for the rows of the table, which act on the fixture
  SignedAttacks()
      : release_(ksnmanifest::testing::makeKey(env_.root(), "release")),
        second_(ksnmanifest::testing::makeKey(env_.root(), "second")),
        spare_(ksnmanifest::testing::makeKey(env_.root(), "spare")) {
    trust(release_);
    trust(second_);
    put(target(), "QPTFIDX", "V1R0M0", 1700000000);
    put(target(), "app.dll", "old app", 1700000000);
    helpRelease("V2R0M0", "new app");
  }

  void trust(const TestKey& key) {
    ksnmanifest::TrustStore store(env_.configFolder());
    ASSERT_TRUE(store.add(key.publicPath).ok());
  }
  void untrust(const TestKey& key) {
    ksnmanifest::TrustStore store(env_.configFolder());
    ASSERT_TRUE(store.remove(key.id).ok());
  }

  // The source files of a release of the help part.
  void helpRelease(const std::string& level, const std::string& app) {
    put(source(), "QPTFIDX", level, 1700000900);
    put(source(), "app.dll", app, 1700000900);
    put(source(), "sub/help.hlp", "help", 1700000900);
  }

  // Signs the source as it is; a given sequence replaces the pair there.
  void sign(const TestKey& key, const std::optional<std::string>& name, std::optional<uint64_t> sequence,
            int64_t secondsAgo = 0) {
    if (sequence) removeSigned();
    ksnmanifest::SigningOptions options;
    options.now = static_cast<int64_t>(std::time(nullptr)) - secondsAgo;
    options.sequence = sequence;
    options.name = name;
    options.secretKeyFile = key.secretPath;
    auto report = ksnmanifest::signFolder(source(), key.secret, options);
    ASSERT_TRUE(report.ok()) << report.failure().message();
  }
  void removeSigned() {
    for (const char* name : {"KSNUP.MANIFEST", "KSNUP.MANIFEST.sig", "KSNUP.TIMESTAMP", "KSNUP.TIMESTAMP.sig"})
      ::unlink((source() + "/" + name).c_str());
  }
  void timestamp(const TestKey& key, int64_t secondsAgo = 0, uint32_t hours = 24) {
    ksnmanifest::TimestampOptions options;
    options.now = static_cast<int64_t>(std::time(nullptr)) - secondsAgo;
    options.expiresHours = hours;
    auto report = ksnmanifest::timestampFolder(source(), key.secret, options);
    ASSERT_TRUE(report.ok()) << report.failure().message();
  }

  ProcessResult ksnup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/ksnup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  // An entry that requires a signature, with the policy options given.
  std::string signedEntry(const std::vector<std::string>& policy) {
    const std::string entry = createEntry(kFileDriven | kSubDirectory);
    std::vector<std::string> args = {"set", entry, "--require-signature", "on"};
    args.insert(args.end(), policy.begin(), policy.end());
    ProcessResult set = ksnup(args);
    EXPECT_EQ(set.exitCode, 0) << set.output;
    return entry;
  }

  std::string helpFile(const std::string& name) { return source() + "/" + name; }
  std::string sourceFolder() const { return source(); }
  void putSource(const std::string& relative, const std::string& content) { put(source(), relative, content, 1700000900); }

  TestKey release_, second_, spare_;
};

struct Attack {
  const char* what;                    // what the writer of the share or a key's thief does
  std::vector<std::string> policy;     // the entry's signed-source options
  std::function<void(SignedAttacks&)> before;  // what was applied already, legitimately
  std::function<void(SignedAttacks&)> attack;
  const char* cause;                   // the refusal's cause name; empty: the update goes through
};

TEST_F(SignedAttacks, EveryAttackIsRefusedWithItsCauseAndTheTargetUntouched) {
  const std::vector<std::string> named = {"--signed-name", "help"};
  const Attack attacks[] = {
      {"mix and match: the share gets another part's signed tree", named, nullptr,
       [](SignedAttacks& t) {
         t.helpRelease("V9R0M0", "the office part's app");
         t.sign(t.release_, "office", 1);
       },
       "name-mismatch"},
      {"a manifest that names no part", named, nullptr,
       [](SignedAttacks& t) { t.sign(t.release_, std::nullopt, 1); }, "name-missing"},
      {"replay of another signed manifest at the sequence already applied", named,
       [](SignedAttacks& t) { t.sign(t.release_, "help", 5); },
       [](SignedAttacks& t) {
         t.helpRelease("V2R0M0", "a pre-release app signed at the same number");
         t.sign(t.release_, "help", 5);
       },
       "replayed"},
      {"replay of an older signed manifest", named,
       [](SignedAttacks& t) { t.sign(t.release_, "help", 5); },
       [](SignedAttacks& t) {
         t.helpRelease("V1R9M0", "an old app");
         t.sign(t.release_, "help", 4);
       },
       "replayed"},
      {"one of two required signatures", {"--signed-name", "help", "--signatures-required", "2"}, nullptr,
       [](SignedAttacks& t) { t.sign(t.release_, "help", 1); }, "too-few-signatures"},
      {"the same key's signature twice", {"--signed-name", "help", "--signatures-required", "2"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         const std::string line = readFile(t.helpFile("KSNUP.MANIFEST.sig"));
         writeFile(t.helpFile("KSNUP.MANIFEST.sig"), line + line);
       },
       "too-few-signatures"},
      {"a second signature by a key that is not trusted", {"--signed-name", "help", "--signatures-required", "2"},
       nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         ASSERT_TRUE(ksnmanifest::addSignature(t.sourceFolder(), t.spare_.secret).ok());
       },
       "too-few-signatures"},
      {"(routine) a countersignature added later by the second signer",
       {"--signed-name", "help", "--signatures-required", "2"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         ProcessResult added = t.ksnup({"sign", "--add-signature", "--key", t.second_.secretPath, t.sourceFolder()});
         ASSERT_EQ(added.exitCode, 0) << added.output;
       },
       ""},
      {"freeze: no timestamp where the entry asks for freshness", {"--signed-name", "help", "--freshness", "24"},
       nullptr, [](SignedAttacks& t) { t.sign(t.release_, "help", 1); }, "timestamp-missing"},
      {"freeze: a stale timestamp kept on the share", {"--signed-name", "help", "--freshness", "24"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         t.timestamp(t.release_, 30 * 3600, 720);
       },
       "timestamp-stale"},
      {"freeze: an expired timestamp", {"--signed-name", "help", "--freshness", "48"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         t.timestamp(t.release_, 25 * 3600, 24);
       },
       "timestamp-expired"},
      {"a timestamp of another manifest beside this one", {"--signed-name", "help", "--freshness", "24"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         t.timestamp(t.release_);
         const std::string stamp = readFile(t.helpFile("KSNUP.TIMESTAMP"));
         const std::string stampSignature = readFile(t.helpFile("KSNUP.TIMESTAMP.sig"));
         t.helpRelease("V2R0M0", "a changed app");
         t.sign(t.release_, "help", 2);
         writeFile(t.helpFile("KSNUP.TIMESTAMP"), stamp);
         writeFile(t.helpFile("KSNUP.TIMESTAMP.sig"), stampSignature);
       },
       "timestamp-mismatch"},
      {"a timestamp signed by a key that is not trusted", {"--signed-name", "help", "--freshness", "24"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         t.timestamp(t.spare_);
       },
       "untrusted-key"},
      {"(routine) a fresh timestamp", {"--signed-name", "help", "--freshness", "24"}, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         ProcessResult stamped = t.ksnup({"timestamp", "--key", t.release_.secretPath, t.sourceFolder()});
         ASSERT_EQ(stamped.exitCode, 0) << stamped.output;
       },
       ""},
      {"endless data: a manifest larger than any reader takes", named, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         ASSERT_EQ(::truncate(t.helpFile("KSNUP.MANIFEST").c_str(), (64 << 20) + 1), 0);
       },
       "too-large"},
      {"endless data: a signature file larger than any reader takes", named, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         ASSERT_EQ(::truncate(t.helpFile("KSNUP.MANIFEST.sig").c_str(), 1 << 20), 0);
       },
       "too-large"},
      {"endless data: a file longer than listed", named, nullptr,
       [](SignedAttacks& t) {
         t.sign(t.release_, "help", 1);
         t.putSource("sub/help.hlp", "help" + std::string(1 << 20, 'x'));
       },
       "size-mismatch"},
      {"fast-forward: the thief of the key signs the highest sequence, after it is no longer trusted", named,
       [](SignedAttacks& t) { t.untrust(t.release_); },
       [](SignedAttacks& t) { t.sign(t.release_, "help", std::numeric_limits<uint64_t>::max()); },
       "untrusted-key"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    // Every row starts from a fresh target and a new entry, so nothing
    // applied before carries over.
    std::filesystem::remove_all(target());
    put(target(), "QPTFIDX", "V1R0M0", 1700000000);
    put(target(), "app.dll", "old app", 1700000000);
    helpRelease("V2R0M0", "new app");
    removeSigned();
    const std::string entry = signedEntry(a.policy);
    if (a.before) {
      a.before(*this);
      if (std::filesystem::exists(helpFile("KSNUP.MANIFEST"))) {
        ProcessResult applied = ksnup({"update", entry});
        ASSERT_EQ(applied.exitCode, 0) << applied.output;
      }
    }
    a.attack(*this);
    const Snapshot before = snapshotOf(target());
    ProcessResult run = ksnup({"update", entry});
    if (*a.cause == '\0') {
      EXPECT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(readFile(target() + "/sub/help.hlp"), "help");
    } else {
      EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
      EXPECT_NE(run.output.find(std::string("(") + a.cause + ")"), std::string::npos) << run.output;
      EXPECT_EQ(snapshotOf(target()), before);
      EXPECT_TRUE(leftovers().empty());
    }
    ASSERT_EQ(ksnup({"delete", entry}).exitCode, 0);
    if (!std::filesystem::exists(env_.configFolder() + "/trusted-keys/" + release_.id + ".pub")) trust(release_);
  }
}

// A stolen trusted key pushes the entry to the highest sequence; no release
// can follow it. Trusting a new key, dropping the stolen one and signing
// from sequence 1 recovers the entry, since sequences are kept per key.
TEST_F(SignedAttacks, AFastForwardByAStolenKeyIsRecoveredByANewKey) {
  const std::string entry = signedEntry({"--signed-name", "help"});
  helpRelease("V2R0M0", "the thief's app");
  sign(release_, "help", std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(ksnup({"update", entry}).exitCode, 0) << "a valid signature of a trusted key is taken";
  EXPECT_EQ(readFile(target() + "/app.dll"), "the thief's app");

  helpRelease("V3R0M0", "the real release");
  sign(second_, "help", 1);
  // The second key is trusted too, but the stolen key is still trusted and
  // has not signed this one: its record has no say over another key's.
  ProcessResult run = ksnup({"update", entry});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(readFile(target() + "/app.dll"), "the real release");

  // With the stolen key gone, its manifest at the highest sequence is nothing.
  ASSERT_EQ(ksnup({"trust", "remove", release_.id}).exitCode, 0);
  helpRelease("V4R0M0", "the thief's second app");
  sign(release_, "help", std::numeric_limits<uint64_t>::max());
  const Snapshot before = snapshotOf(target());
  run = ksnup({"update", entry});
  EXPECT_EQ(run.exitCode, kExitEntriesFailed) << run.output;
  EXPECT_NE(run.output.find("(untrusted-key)"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), before);
  // The next update drops the sequences of the key that is no longer trusted.
  helpRelease("V4R0M0", "the next real release");
  sign(second_, "help", 2);
  ASSERT_EQ(ksnup({"update", entry}).exitCode, 0);
  const std::string record = readFile(env_.stateFolder() + "/applied-sequences/entry-" + entry);
  EXPECT_EQ(record.find(release_.id), std::string::npos) << record;
  EXPECT_NE(record.find(second_.id), std::string::npos) << record;
  (void)spare_;
}

// check warns of what will stop updates or lets too much through, and the
// update run writes the same warnings to the message log.
TEST_F(SignedAttacks, CheckAndTheLogWarnBeforeTrustEndsOrWhenItIsTooWide) {
  const struct {
    const char* what;
    std::vector<std::string> policy;
    int64_t manifestSignedSecondsAgo;  // of a 30-day manifest
    const char* warning;
  } cases[] = {
      {"no signed name", {}, 0, "any tree signed by a trusted key is accepted"},
      {"a manifest near its expiry", {"--signed-name", "help"}, 25 * 86400, "within seven days"},
      {"every trusted key needed", {"--signed-name", "help", "--signatures-required", "2"}, 0,
       "losing one key stops its updates"},
      {"a timestamp in the last quarter of its life", {"--signed-name", "help", "--freshness", "48"}, 0,
       "no newer one has been made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = signedEntry(c.policy);
    sign(release_, "help", 1, c.manifestSignedSecondsAgo);
    ASSERT_TRUE(ksnmanifest::addSignature(source(), second_.secret).ok());
    timestamp(release_, 20 * 3600, 24);  // made 20 hours ago, for 24
    ProcessResult check = ksnup({"check", entry});
    EXPECT_NE(check.output.find(c.warning), std::string::npos) << check.output;
    ProcessResult run = ksnup({"update", entry});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = messageLog();
    EXPECT_NE(log.find(std::string("The signed source of entry ") + entry + " needs attention"), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    ASSERT_EQ(ksnup({"delete", entry}).exitCode, 0);
    std::filesystem::remove(env_.messageLogPath());
  }
  // A named entry of one required signature among two trusted keys, with a
  // manifest far from its expiry, has nothing to warn of.
  const std::string quiet = signedEntry({"--signed-name", "help", "--freshness", "24"});
  sign(release_, "help", 1);
  timestamp(release_);  // a fresh day-long timestamp is no cause for a warning
  EXPECT_EQ(ksnup({"check", quiet}).output.find("signed source:"), std::string::npos);
}

// A manifest far over the limit is refused from its size: the checking
// process never holds it in memory.
TEST_F(SignedAttacks, AHugeManifestIsRefusedWithoutBeingRead) {
  const std::string entry = signedEntry({"--signed-name", "help"});
  sign(release_, "help", 1);
  ASSERT_EQ(::truncate(helpFile("KSNUP.MANIFEST").c_str(), int64_t{4} << 30), 0);
  // The children so far (the tool creating and setting the entry) give the
  // size of a run that reads nothing much; a sanitizer's build is larger.
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &before), 0);
  ProcessResult run = ksnup({"check", entry});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.output.find("too-large"), std::string::npos) << run.output;
  struct rusage after {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &after), 0);
  EXPECT_LT(after.ru_maxrss, before.ru_maxrss + 32 * 1024)
      << "kilobytes at most of any child process, against " << before.ru_maxrss << " before";
}

}  // namespace
}  // namespace ksntest
