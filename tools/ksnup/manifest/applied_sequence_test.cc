// Applied-sequence records: nothing applied reads empty, a record reads
// back for its entry's source, identity and target only, older records give
// a floor, and a damaged record is refused.
#include "manifest/applied_sequence.h"

#include <gtest/gtest.h>

#include "manifest/content_hash.h"
#include "fs/private_folder.h"
#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::problemOf;

// Drives the record store through record() and last() against real files in a test state folder.
// Current records are made by record() itself; older and damaged ones are written by hand over the
// entry's file, with hashOf supplying the hashes a matching record needs. The outcomes kept apart
// are a state read back, an empty state for a record bound elsewhere, and a failure for a
// malformed one.
const std::string kSource = "\\\\fileserver\\updates\\app";

std::string hashOf(const std::string& text) {
  ContentHasher hasher;
  hasher.update(text.data(), text.size());
  return toHex(hasher.finish().hash);
}

TEST(AppliedSequences, RecordsEachKeysSequencePerEntryIdentityAndTarget) {
  ksntest::TestEnvironment env;
  AppliedSequences applied(env.stateFolder());
  const AppliedTo bound(kSource, "identity-1", "C:\\App");
  // Nothing has been recorded yet, so this covers the path where the entry's file is missing.
  EXPECT_EQ(applied.last(7, bound).value(), AppliedState{});
  const std::map<std::string, AppliedKey> keys = {{"aaaaaaaaaaaaaaaa", {12, std::string(64, 'a')}},
                                                  {"bbbbbbbbbbbbbbbb", {3, std::string(64, 'b')}}};
  ASSERT_TRUE(applied.record(7, bound, keys).ok());
  EXPECT_EQ(applied.last(7, bound)->keys, keys);
  EXPECT_EQ(applied.last(7, bound)->anyKeyFloor, 0u);
  // A reused number, another source or another target starts afresh.
  for (const AppliedTo& other : {AppliedTo(kSource, "identity-2", "C:\\App"),
                                 AppliedTo(kSource, "identity-1", "C:\\Other"),
                                 AppliedTo("\\\\otherserver\\app", "identity-1", "C:\\App")}) {
    SCOPED_TRACE(other.source + " " + other.identity + " " + other.target);
    EXPECT_EQ(applied.last(7, other).value(), AppliedState{});
  }
  EXPECT_EQ(applied.fileOf(7), env.stateFolder() + "/applied-sequences/entry-7");
  EXPECT_EQ(ksnfs::fileMode(applied.fileOf(7)), 0600);
  EXPECT_EQ(ksnfs::fileMode(env.stateFolder() + "/applied-sequences"), 0700);
}

// Records written before sequences were kept per key give their sequence as
// a floor for every key; the first version is matched by its source alone.
TEST(AppliedSequences, OlderRecordsSeedAFloorForEveryKey) {
  ksntest::TestEnvironment env;
  AppliedSequences applied(env.stateFolder());
  const AppliedTo bound(kSource, "identity-1", "C:\\App");
  const std::string source = hashOf(kSource);
  ASSERT_TRUE(applied.record(7, bound, {}).ok());  // makes the folder
  // The four cases are a first-version record, a second-version one that matches, one whose
  // identity differs, and a first-version one of another source. The last two are well formed, so
  // they must succeed with floor 0 and not fail.
  const struct {
    std::string text;
    std::uint64_t floor;
  } cases[] = {
      {"{\"sequence\":5,\"source\":\"" + source + "\"}", 5},
      {"{\"sequence\":6,\"source\":\"" + source + "\",\"identity\":\"identity-1\",\"target\":\"" +
           hashOf("C:\\App") + "\"}", 6},
      {"{\"sequence\":6,\"source\":\"" + source + "\",\"identity\":\"identity-2\",\"target\":\"" +
           hashOf("C:\\App") + "\"}", 0},
      {"{\"sequence\":5,\"source\":\"" + hashOf("elsewhere") + "\"}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ksntest::writeFile(applied.fileOf(7), c.text);
    Result<AppliedState> state = applied.last(7, bound);
    ASSERT_TRUE(state.ok()) << state.failure().message();
    EXPECT_EQ(state->anyKeyFloor, c.floor);
    EXPECT_TRUE(state->keys.empty());
  }
}

TEST(AppliedSequences, ADamagedRecordIsRefusedNotReadAsNothingApplied) {
  ksntest::TestEnvironment env;
  AppliedSequences applied(env.stateFolder());
  // The bare string converts to an AppliedTo with empty identity and target.
  ASSERT_TRUE(applied.record(7, kSource, {}).ok());
  // Each text breaks a different rule: no JSON at all, a number in place of an object, a negative
  // sequence, no source, a third field, keys as an array, a negative sequence under a key, and an
  // unknown version. Where a source is given it is "x", which is not the hash of kSource, so the
  // expected failure also shows that shape is judged before the binding; the other order would
  // give an empty state.
  for (const std::string& text :
       {std::string(), std::string("12"), std::string("{\"sequence\":-1,\"source\":\"x\"}"),
        std::string("{\"sequence\":12}"), std::string("{\"sequence\":1,\"source\":\"x\",\"z\":1}"),
        std::string("{\"version\":3,\"source\":\"x\",\"identity\":\"i\",\"target\":\"t\",\"keys\":[]}"),
        std::string("{\"version\":3,\"source\":\"x\",\"identity\":\"i\",\"target\":\"t\",\"keys\":"
                    "{\"k\":{\"sequence\":-4,\"manifest\":\"m\"}}}"),
        std::string("{\"version\":4,\"source\":\"x\",\"identity\":\"i\",\"target\":\"t\",\"keys\":{}}")}) {
    SCOPED_TRACE(text);
    ksntest::writeFile(applied.fileOf(7), text);
    Result<AppliedState> last = applied.last(7, kSource);
    EXPECT_EQ(problemOf(last), problemName(Problem::kStateMalformed));
    if (!last.ok()) {
      // The failure must name the entry's own file, so that a user can find the damaged record.
      EXPECT_EQ(last.failure().file, applied.fileOf(7));
    }
  }
}

}  // namespace
}  // namespace ksnmanifest
