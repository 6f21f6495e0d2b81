// Applied-sequence records: nothing applied reads 0, a record reads back
// for its entry's source, identity and target only, and a damaged record is
// refused.
#include "tools/ksnup/manifest/applied_sequence.h"

#include <gtest/gtest.h>

#include "tools/ksnup/manifest/content_hash.h"
#include "tools/ksnup/manifest/file_access.h"
#include "tools/ksnup/manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::problemOf;

const std::string kSource = "\\\\fileserver\\updates\\app";

TEST(AppliedSequences, RecordsTheLastSequencePerEntryAndSource) {
  ksntest::TestEnvironment env;
  AppliedSequences applied(env.stateFolder());
  EXPECT_EQ(applied.last(7, kSource).value(), 0u);
  ASSERT_TRUE(applied.record(7, kSource, 12).ok());
  ASSERT_TRUE(applied.record(8, kSource, 3).ok());
  EXPECT_EQ(applied.last(7, kSource).value(), 12u);
  EXPECT_EQ(applied.last(8, kSource).value(), 3u);
  // The same number, reused by an entry of another source, starts afresh.
  EXPECT_EQ(applied.last(7, AppliedTo("\\\\otherserver\\app")).value(), 0u);
  ASSERT_TRUE(applied.record(7, kSource, 13).ok());
  EXPECT_EQ(applied.last(7, kSource).value(), 13u);

  // So does a new entry under the number, or the entry given a new target.
  const AppliedTo bound(kSource, "identity-1", "C:\\App");
  ASSERT_TRUE(applied.record(7, bound, 14).ok());
  EXPECT_EQ(applied.last(7, bound).value(), 14u);
  EXPECT_EQ(applied.last(7, AppliedTo(kSource, "identity-2", "C:\\App")).value(), 0u);
  EXPECT_EQ(applied.last(7, AppliedTo(kSource, "identity-1", "C:\\Other")).value(), 0u);
  // A record of the first version names its source only.
  ContentHasher hasher;
  hasher.update(kSource.data(), kSource.size());
  ksntest::writeFile(applied.fileOf(7), "{\"sequence\":5,\"source\":\"" + toHex(hasher.finish().hash) + "\"}");
  EXPECT_EQ(applied.last(7, bound).value(), 5u);

  EXPECT_EQ(applied.fileOf(7), env.stateFolder() + "/applied-sequences/entry-7");
  EXPECT_EQ(fileMode(applied.fileOf(7)), 0600);
  EXPECT_EQ(fileMode(env.stateFolder() + "/applied-sequences"), 0700);
}

TEST(AppliedSequences, ADamagedRecordIsRefusedNotReadAsNothingApplied) {
  ksntest::TestEnvironment env;
  AppliedSequences applied(env.stateFolder());
  ASSERT_TRUE(applied.record(7, kSource, 12).ok());
  for (const std::string& text : {std::string(), std::string("12"), std::string("{\"sequence\":-1,\"source\":\"x\"}"),
                                  std::string("{\"sequence\":12}"), std::string("{\"sequence\":1,\"source\":\"x\",\"z\":1}")}) {
    SCOPED_TRACE(text);
    ksntest::writeFile(applied.fileOf(7), text);
    Result<std::uint64_t> last = applied.last(7, kSource);
    EXPECT_EQ(problemOf(last), problemName(Problem::kStateMalformed));
    if (!last.ok()) {
      EXPECT_EQ(last.failure().file, applied.fileOf(7));
    }
  }
}

}  // namespace
}  // namespace ksnmanifest
