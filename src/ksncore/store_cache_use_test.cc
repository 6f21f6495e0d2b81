// The store's reads through its cache: a change made by another connection
// is seen at the next read, whatever it was and wherever the read happens; a
// scope reads one state of the store or says it must run again; its own
// writes are seen at once and go with a rollback; a value the store holds
// already is not written; and the switch that turns the cache off.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>

#include "ksncore/configuration.h"
#include "store_fault_support.h"
#include "store_test_support.h"
#include "support/test_env.h"

namespace {

using storetest::DirectStore;
using storetest::read;

// KSN_STORE_CACHE for the test's lifetime.
class CacheSwitch : public ksntest::EnvironmentSetting {
 public:
  explicit CacheSwitch(bool on) : EnvironmentSetting("KSN_STORE_CACHE", on ? "1" : "0") {}
};

class StoreCacheUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
  }
  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
};

TEST_F(StoreCacheUseTest, AChangeByAnotherConnectionIsSeenAtTheNextRead) {
  struct Change {
    const char* what;
    std::function<void(DirectStore&)> make;
    const char* expected;  // null: the key holds nothing
  };
  const Change changes[] = {
      {"a new value", [](DirectStore& s) { s.put("UPDT.1.Source", "C:\\new"); }, "C:\\new"},
      {"a deleted key",
       [](DirectStore& s) { EXPECT_TRUE(s.exec("DELETE FROM config_values WHERE key = 'UPDT.1.Source'")); },
       nullptr},
      {"a new value, then a checkpoint that empties the log",
       [](DirectStore& s) {
         s.put("UPDT.1.Source", "C:\\truncated");
         EXPECT_EQ(s.pragma("wal_checkpoint(TRUNCATE)"), "0");
       },
       "C:\\truncated"},
      {"a checkpoint that restarts the log, then a new value",
       [](DirectStore& s) {
         EXPECT_EQ(s.pragma("wal_checkpoint(RESTART)"), "0");
         s.put("UPDT.1.Source", "C:\\restarted");
       },
       "C:\\restarted"},
      {"two commits of the same size",
       [](DirectStore& s) {
         s.put("UPDT.1.Source", "C:\\one");
         s.put("UPDT.1.Source", "C:\\two");
       },
       "C:\\two"},
  };
  enum Where { kOutside, kReadScope, kWriteScope };
  for (bool cacheOn : {true, false}) {
    CacheSwitch cache(cacheOn);
    for (Where where : {kOutside, kReadScope, kWriteScope}) {
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(change.what) + (cacheOn ? ", cache on" : ", cache off") +
                     ", place " + std::to_string(where));
        ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
        auto readSource = [&] {
          std::optional<StoreTransaction> scope;
          if (where != kOutside)
            scope.emplace(where == kReadScope ? StoreTransaction::kRead : StoreTransaction::kWrite,
                          StoreTransaction::kCacheAllowed);
          std::string value = read(keyword_, "UPDT.1.Source").text;
          EXPECT_FALSE(scope && scope->mustRepeat());
          EXPECT_FALSE(scope && scope->failed());
          return value;
        };
        EXPECT_EQ(readSource(), "C:\\old");
        EXPECT_EQ(readSource(), "C:\\old");  // now kept, when the cache is on
        {
          DirectStore other(env_.storePath());
          change.make(other);
        }
        EXPECT_EQ(readSource(), change.expected ? change.expected : "KSN_NOT_FOUND");
      }
    }
  }
}

TEST_F(StoreCacheUseTest, AScopeReadsOneStateOrMustRepeat) {
  CacheSwitch cache(true);
  struct Case {
    const char* what;
    StoreTransaction::Kind kind;
    StoreTransaction::CacheUse use;
    bool keptFirst;   // the first read is served from the cache
    bool thenWrite;   // after the change: a write (else a read of a key not kept)
    bool mustRepeat;
  };
  const Case cases[] = {
      {"kept value, then a miss after a change", StoreTransaction::kRead,
       StoreTransaction::kCacheAllowed, true, false, true},
      {"kept value, then a write after a change", StoreTransaction::kWrite,
       StoreTransaction::kCacheAllowed, true, true, true},
      {"nothing kept served before the change", StoreTransaction::kRead,
       StoreTransaction::kCacheAllowed, false, false, false},
      {"store only", StoreTransaction::kRead, StoreTransaction::kStoreOnly, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");  // kept from here on
    DirectStore other(env_.storePath());
    {
      StoreTransaction scope(c.kind, c.use);
      const std::string first = c.keptFirst ? read(keyword_, "UPDT.1.Source").text : "";
      other.put("UPDT.1.Source", "C:\\new");
      other.put("UPDT.1.Target", "C:\\target");
      if (c.thenWrite) {
        EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Description", "written"), 1);
      } else {
        const std::string target = read(keyword_, "UPDT.1.Target").text;
        // Without a repeat, what the scope read must be one state.
        if (!scope.mustRepeat()) {
          if (c.keptFirst)
            EXPECT_EQ(first == "C:\\new", target == "C:\\target") << first << " with " << target;
          else
            EXPECT_EQ(target, "C:\\target");
        }
      }
      EXPECT_EQ(scope.mustRepeat(), c.mustRepeat);
      EXPECT_FALSE(scope.failed());
    }
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\new");
    other.exec("DELETE FROM config_values WHERE key IN ('UPDT.1.Target', 'UPDT.1.Description')");
  }
}

TEST_F(StoreCacheUseTest, OwnWritesAreSeenAtOnceAndGoWithARollback) {
  for (bool cacheOn : {true, false}) {
    SCOPED_TRACE(cacheOn ? "cache on" : "cache off");
    CacheSwitch cache(cacheOn);
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    {
      StoreTransaction scope(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
      EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\mine"), 1);
      EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\mine");
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\again"), 1);
      EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\again");
    }  // rolled back
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    {
      StoreTransaction scope(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\kept"), 1);
      scope.commit();
    }
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\kept");
    EXPECT_EQ(DirectStore(env_.storePath()).value("UPDT.1.Source"), "C:\\kept");
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
  }
}

TEST_F(StoreCacheUseTest, AValueTheStoreHoldsAlreadyIsNotWritten) {
  struct Case {
    const char* what;
    bool cacheOn;
    bool inScope;
    bool keptBefore;  // the value was read, and nothing changed since
  };
  const Case cases[] = {
      {"kept, in a scope", true, true, true},
      {"kept, outside a scope", true, false, true},
      {"not kept, in a scope", true, true, false},
      {"cache off, in a scope", false, true, false},
      {"cache off, outside a scope", false, false, false},
  };
  DirectStore other(env_.storePath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheSwitch cache(c.cacheOn);
    if (c.keptBefore) EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    else other.put("UPDT.1.Other", c.what);  // a change the cache has not seen
    const std::string before = other.pragma("data_version");
    {
      std::optional<StoreTransaction> scope;
      if (c.inScope) scope.emplace(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
      if (scope) {
        scope->commit();
        EXPECT_FALSE(scope->failed());
      }
    }
    EXPECT_EQ(other.pragma("data_version"), before) << "the file was written";
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\changed"), 1);
    EXPECT_NE(other.pragma("data_version"), before) << "a new value must be written";
    EXPECT_EQ(other.value("UPDT.1.Source"), "C:\\changed");
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
  }
}

// A scope served from the cache holds no read transaction, so a checkpoint
// that must wait for every reader can empty the log; with the cache off the
// scope holds one from its first read.
TEST_F(StoreCacheUseTest, AScopeServedFromTheCacheBeginsNoTransaction) {
  sqlite3* checkpointer = nullptr;
  ASSERT_EQ(sqlite3_open(env_.storePath().c_str(), &checkpointer), SQLITE_OK);
  // A first read shows the connection that the store is in WAL mode.
  ASSERT_EQ(sqlite3_exec(checkpointer, "SELECT count(*) FROM config_values", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto truncateIsBusy = [&] {
    int logFrames = -1, done = -1;
    int rc = sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                       &logFrames, &done);
    EXPECT_GE(logFrames, 0) << "the checkpointer must see the log";
    return rc == SQLITE_BUSY;
  };
  for (bool cacheOn : {true, false}) {
    SCOPED_TRACE(cacheOn ? "cache on" : "cache off");
    CacheSwitch cache(cacheOn);
    // Frames in the log that are not in the database yet.
    DirectStore(env_.storePath()).put("UPDT.1.Other", cacheOn ? "on" : "off");
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    StoreTransaction scope(StoreTransaction::kRead, StoreTransaction::kCacheAllowed);
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    EXPECT_EQ(truncateIsBusy(), !cacheOn);
    scope.commit();
  }
  sqlite3_close(checkpointer);
}

// A write scope's reads before its first write hold no transaction: another
// program may write in between (and the scope must run again), and a scope
// whose value is the one the store holds, both read earlier, goes through
// while another program holds the write lock throughout.
TEST_F(StoreCacheUseTest, AWriteScopeHoldsOnlyItsWrites) {
  CacheSwitch cache(true);
  storetest::inOwnThread([&] {
    storetest::ShortBusyTimeout shortWait(50);
    for (bool changedBetween : {false, true}) {
      SCOPED_TRACE(changedBetween ? "changed between" : "unchanged");
      DirectStore(env_.storePath()).put("UPDT.1.Other", changedBetween ? "a" : "b");
      StoreTransaction scope(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
      EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
      storetest::WriteLockHolder(env_.storePath()).release();  // fails if the scope held it
      if (changedBetween) DirectStore(env_.storePath()).put("UPDT.1.Other", "c");
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\written"), 1);
      EXPECT_EQ(scope.mustRepeat(), changedBetween);
      EXPECT_FALSE(scope.failed());
    }
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\old");
    storetest::WriteLockHolder holder(env_.storePath());
    StoreTransaction scope(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\old"), 1);
    scope.commit();
    EXPECT_FALSE(scope.failed());
    EXPECT_FALSE(scope.mustRepeat());
  });
}

// A write scope whose reads go on past a setter's (a search over the
// entries, say) reads the rest in its write transaction: one snapshot
// rather than a statement and a lock of the log for each read.
TEST_F(StoreCacheUseTest, AWriteScopeThatReadsOnPastASettersReadsReadsInItsTransaction) {
  CacheSwitch cache(true);
  auto status = [](int entry) { return ConfigString("UPDT." + std::to_string(entry) + ".Status"); };
  for (int e = 2; e <= 40; ++e) ASSERT_EQ(keyword_.setAttributeValue(status(e), "KSN_IN_USE"), 1);
  auto writeLockFree = [&] {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(env_.storePath().c_str(), &other), SQLITE_OK);
    const bool free =
        sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(other);
    return free;
  };
  storetest::inOwnThread([&] {
    DirectStore(env_.storePath()).put("UPDT.1.Other", "a change the cache has not seen");
    StoreTransaction scope(StoreTransaction::kWrite, StoreTransaction::kCacheAllowed);
    for (int e = 1; e <= 2; ++e) EXPECT_EQ(read(keyword_, status(e).text.c_str()).text, "KSN_IN_USE");
    EXPECT_TRUE(writeLockFree()) << "a setter's reads hold no transaction";
    for (int e = 3; e <= 40; ++e) EXPECT_EQ(read(keyword_, status(e).text.c_str()).text, "KSN_IN_USE");
    EXPECT_FALSE(writeLockFree()) << "the reads of a search went into the write transaction";
    EXPECT_EQ(keyword_.setAttributeValue(status(41), "KSN_IN_USE"), 1);
    scope.commit();
    EXPECT_FALSE(scope.failed());
    EXPECT_FALSE(scope.mustRepeat());
  });
  EXPECT_EQ(read(keyword_, status(41).text.c_str()).text, "KSN_IN_USE");
}

}  // namespace
