// The store cache against another process: a peer commits a new description
// of entry 1 many thousand times, with checkpoints of every kind between
// (passive, full, restart, and one that truncates the log, in the last part
// after every commit), and after each
// commit this process reads it through the library's getter. Every read
// must give the value last committed: none may be stale (an older one) and
// no change may be missed. The writer is the library in another process,
// and then a plain SQLite connection that is not the library at all.
#include <gtest/gtest.h>

#include <string>

#include "ksnup/ksnup.h"
#include "support/test_env.h"

namespace {

constexpr int kCommits = 5000;
constexpr int kCheckpointEvery = 5;
const char* const kCheckpoints[] = {"passive", "full", "restart", "truncate"};

std::string description(uint32_t handle) {
  char buffer[64];
  uint32_t required = 0;
  const uint32_t code = ksnUP_GetDescription(handle, buffer, sizeof buffer, &required);
  return code == UPRC_OK ? buffer : "<code " + std::to_string(code) + ">";
}

class CacheProcesses : public ::testing::TestWithParam<const char*> {};

TEST_P(CacheProcesses, EveryReadGivesTheLastCommittedValue) {
  ksntest::TestEnvironment env;
  ksntest::EnvironmentSetting cacheOn("KSN_STORE_CACHE", "1");
  uint32_t handle = 0;
  ASSERT_EQ(ksnUP_CreateUpdateEntry("value 0", "S:\\source", "C:\\target", &handle), UPRC_OK);
  ksntest::Peer writer({ksntest::binDir() + "/store_writer", GetParam(), env.storePath()});

  int stale = 0, truncated = 0;
  std::string firstStale;
  for (int i = 1; i <= kCommits; ++i) {
    const std::string before = "value " + std::to_string(i - 1);
    const std::string after = "value " + std::to_string(i);
    // Read twice before the change, so the value is kept when it changes.
    for (int read = 0; read < 2; ++read) {
      if (description(handle) != before && stale++ == 0) firstStale = "before " + after;
    }
    ASSERT_EQ(writer.ask("commit " + after), "ok") << "commit " << i;
    // In the last part, every commit is followed by a checkpoint that
    // empties the log: the log then looks the same size after each step.
    const bool truncateEach = i > kCommits - kCommits / 5;
    if (truncateEach || i % kCheckpointEvery == 0) {
      const char* kind = truncateEach ? "truncate" : kCheckpoints[(i / kCheckpointEvery) % 4];
      const std::string result = writer.ask(std::string("checkpoint ") + kind);
      ASSERT_EQ(result.substr(0, 2), "0 ") << kind << " checkpoint after commit " << i;
      if (std::string(kind) == "truncate" && result == "0 0 0") ++truncated;
    }
    const std::string seen = description(handle);
    if (seen != after && stale++ == 0) firstStale = seen + " where " + after + " was committed";
  }
  EXPECT_EQ(stale, 0) << "first: " << firstStale;
  EXPECT_GT(truncated, 0) << "no checkpoint emptied the log";
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);
}

INSTANTIATE_TEST_SUITE_P(Writers, CacheProcesses, ::testing::Values("library", "sqlite"));

}  // namespace
