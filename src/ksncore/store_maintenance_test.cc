// Checking, repairing and backing up the store: what the check finds in a
// whole and a damaged store, that a repair saves exactly what can be read
// and names exactly the entries it could not read whole, and that a backup
// taken while another thread writes is one consistent state; and the last
// failure a thread met, in words.
#include "ksncore/store_maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ksncore/configuration.h"
#include "store_fault_support.h"
#include "store_test_support.h"
#include "support/test_env.h"

namespace {

using storetest::DirectStore;
using storetest::inOwnThread;
using storetest::read;

// Every value of the update keyword in a store file, read past the library.
std::map<std::string, std::string> allValues(const std::string& path) {
  std::map<std::string, std::string> values;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key, value FROM config_values", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      values[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return values;
}

std::string entryOf(const std::string& key) { return key.substr(0, key.find('.', 5)); }

class StoreMaintenanceTest : public ::testing::Test {
 protected:
  // Entries 1 to `count`, thirteen values each, long enough to fill many
  // pages; written on a thread of its own, so no connection stays open.
  std::map<std::string, std::string> seed(int count) {
    std::map<std::string, std::string> written;
    inOwnThread([&] {
      StoreTransaction transaction(StoreTransaction::kWrite);
      for (int n = 1; n <= count; ++n) {
        for (const char* field : {"Status", "Description", "Source", "Target", "Time", "OnePass",
                                  "SubDirectory", "CallbackDLL", "Package.1.", "Package.2.",
                                  "Package.3.", "Package.4.", "Package.5."}) {
          const std::string key = "UPDT." + std::to_string(n) + "." + field;
          const std::string value = key + std::string(60, '-') + std::to_string(n);
          keyword_.setAttributeValue(ConfigString(key), ConfigString(value));
          written[key] = value;
        }
      }
      transaction.commit();
    });
    return written;
  }

  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
};

TEST_F(StoreMaintenanceTest, CheckTellsAWholeStoreFromADamagedOneAndNoStore) {
  for (bool thorough : {false, true}) {
    SCOPED_TRACE(thorough ? "integrity check" : "quick check");
    ksntest::TestEnvironment env;
    ksncore::StoreCheck none = ksncore::checkStore(thorough);
    EXPECT_FALSE(none.checked);
    EXPECT_NE(none.error.find("there is no store"), std::string::npos) << none.error;

    seed(30);
    ksncore::StoreCheck whole = ksncore::checkStore(thorough);
    EXPECT_TRUE(whole.checked && whole.healthy) << whole.summary;
    EXPECT_EQ(whole.path, env.storePath());
    EXPECT_EQ(whole.summary, "the store is whole");

    storetest::damagePage(env.storePath(), 5);
    ksncore::StoreCheck damaged = ksncore::checkStore(thorough);
    EXPECT_TRUE(damaged.checked);
    EXPECT_FALSE(damaged.healthy);
    EXPECT_FALSE(damaged.problems.empty());
    EXPECT_EQ(damaged.summary.rfind("the store is damaged: ", 0), 0u) << damaged.summary;

    ksntest::writeFile(env.storePath(), std::string(8192, 'g'));
    ksncore::StoreCheck garbage = ksncore::checkStore(thorough);
    EXPECT_FALSE(garbage.checked);
    EXPECT_NE(garbage.error.find("the file is not a database"), std::string::npos)
        << garbage.error;
  }
}

// The repair's promise, checked against what was written: every value in
// the new store is the one written, every entry it calls saved is whole,
// every entry not whole is named lost, and the damaged file is kept as it was.
TEST_F(StoreMaintenanceTest, RepairSavesWhatCanBeReadAndNamesTheEntriesLost) {
  const std::map<std::string, std::string> written = seed(40);
  storetest::damagePage(env_.storePath(), 6);
  const std::string damagedBytes = ksntest::readFile(env_.storePath());
  // This thread's connection is open when the repair starts, as a tool's
  // would be; the repair must not count it as another program.
  (void)read(keyword_, "UPDT.1.Status");

  const ksncore::StoreRepair repair = ksncore::repairStore();
  ASSERT_TRUE(repair.repaired) << repair.error;
  EXPECT_EQ(ksntest::readFile(repair.keptAs), damagedBytes);
  EXPECT_EQ(repair.keptAs.rfind(env_.storePath() + ".damaged-", 0), 0u) << repair.keptAs;

  const std::map<std::string, std::string> saved = allValues(env_.storePath());
  EXPECT_EQ(static_cast<std::size_t>(repair.valuesSaved), saved.size());
  EXPECT_LT(saved.size(), written.size());
  EXPECT_GT(saved.size(), written.size() / 2);
  std::map<std::string, int> missing;  // entry -> values not saved
  for (const auto& [key, value] : written) {
    auto found = saved.find(key);
    if (found == saved.end())
      ++missing[entryOf(key)];
    else
      EXPECT_EQ(found->second, value) << key;
  }
  EXPECT_EQ(saved.size() + [&] {
              std::size_t n = 0;
              for (const auto& [entry, count] : missing) n += static_cast<std::size_t>(count);
              return n;
            }(),
            written.size());
  const std::set<std::string> lost(repair.entriesLost.begin(), repair.entriesLost.end());
  std::set<std::string> notWhole;
  for (const auto& [entry, count] : missing) notWhole.insert(entry);
  EXPECT_FALSE(notWhole.empty());
  EXPECT_EQ(lost, notWhole) << repair.summary;
  EXPECT_EQ(repair.entriesSaved + static_cast<int>(missing.size()), 40) << repair.summary;
  EXPECT_NE(repair.summary.find("saved " + std::to_string(repair.entriesSaved) + " entries"),
            std::string::npos)
      << repair.summary;

  // The new store is whole, private, and this process uses it at once.
  EXPECT_TRUE(ksncore::checkStore(true).healthy);
  struct stat st{};
  ASSERT_EQ(stat(env_.storePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string someSaved = saved.begin()->first;
  EXPECT_EQ(read(keyword_, someSaved.c_str()).text, saved.begin()->second);
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
}

// Files with nothing readable are moved aside all the same; the repair
// says that it cannot tell what they held.
TEST_F(StoreMaintenanceTest, RepairOfAFileWithNothingReadableStartsAfresh) {
  const struct {
    const char* name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"garbage", [](const std::string& p) { ksntest::writeFile(p, std::string(9000, 'g')); }},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::TestEnvironment env;
    std::filesystem::create_directories(env.configFolder());
    c.make(env.storePath());
    const ksncore::StoreRepair repair = ksncore::repairStore();
    ASSERT_TRUE(repair.repaired) << repair.error;
    EXPECT_EQ(repair.valuesSaved, 0);
    EXPECT_TRUE(repair.unknownLoss);
    EXPECT_TRUE(std::filesystem::exists(repair.keptAs));
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
  }
}

// A program that has the store open would go on writing into the old file;
// the repair refuses and changes nothing.
TEST_F(StoreMaintenanceTest, RepairRefusesWhileAnotherProgramHasTheStoreOpen) {
  storetest::ShortBusyTimeout shortWait(200);
  seed(3);
  const std::string before = ksntest::readFile(env_.storePath());
  DirectStore other(env_.storePath());
  EXPECT_TRUE(other.value("UPDT.1.Status").has_value());
  const ksncore::StoreRepair repair = ksncore::repairStore();
  EXPECT_FALSE(repair.repaired);
  EXPECT_NE(repair.error.find("in use"), std::string::npos) << repair.error;
  EXPECT_TRUE(repair.keptAs.empty());
  EXPECT_EQ(ksntest::readFile(env_.storePath()), before);
}

// A writer changes two values together in each transaction while the
// backup runs; the copy holds one of those states, never half of one.
TEST_F(StoreMaintenanceTest, BackupIsOneConsistentStateWhileAnotherThreadWrites) {
  seed(20);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    PiBbIdentifierBasedKeyWord keyword = storetest::updateKeyword();
    for (int i = 0; !stop; ++i) {
      StoreTransaction transaction(StoreTransaction::kWrite);
      keyword.setAttributeValue("UPDT.1.Source", ConfigString(std::to_string(i)));
      keyword.setAttributeValue("UPDT.1.Target", ConfigString(std::to_string(i)));
      transaction.commit();
      ++rounds;
    }
  });
  while (rounds < 5) std::this_thread::yield();
  const std::string copyPath = env_.root() + "/copy.db";
  const ksncore::StoreBackup backup = ksncore::backupStore(copyPath);
  const int roundsAtEnd = rounds;
  stop = true;
  writer.join();
  ASSERT_TRUE(backup.written) << backup.error;
  EXPECT_GT(roundsAtEnd, 5);

  const std::map<std::string, std::string> copied = allValues(copyPath);
  ASSERT_EQ(copied.count("UPDT.1.Source"), 1u);
  EXPECT_EQ(copied.at("UPDT.1.Source"), copied.at("UPDT.1.Target"));
  EXPECT_EQ(copied.size(), 20u * 13u);
  struct stat st{};
  ASSERT_EQ(stat(copyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(copyPath + ".partial"));
}

TEST_F(StoreMaintenanceTest, BackupRefusesTheStoreItselfAndAMissingStore) {
  EXPECT_NE(ksncore::backupStore(env_.root() + "/copy.db").error.find("there is no store"),
            std::string::npos);
  seed(1);
  const std::string before = ksntest::readFile(env_.storePath());
  const ksncore::StoreBackup onto = ksncore::backupStore(env_.storePath());
  EXPECT_FALSE(onto.written);
  EXPECT_NE(onto.error.find("other than the store"), std::string::npos) << onto.error;
  EXPECT_EQ(ksntest::readFile(env_.storePath()), before);
  const ksncore::StoreBackup nowhere = ksncore::backupStore(env_.root() + "/no/such/folder/x.db");
  EXPECT_FALSE(nowhere.written);
  EXPECT_FALSE(nowhere.error.empty());
}

}  // namespace

// The last failure is the thread's own: the cause in words and the file,
// also for a failure whose log line was written before.
TEST_F(StoreMaintenanceTest, LastFailureNamesTheFileAndTheCauseForThisThreadOnly) {
  seed(1);
  inOwnThread([&] {
    EXPECT_EQ(ksncore::lastStoreFailure().file, "");
    ksntest::writeFile(env_.storePath(), std::string(4096, 'x'));
    for (int round = 0; round < 2; ++round) {
      read(keyword_, "UPDT.1.Status");
      const ksncore::StoreFailure failure = ksncore::lastStoreFailure();
      EXPECT_EQ(failure.file, env_.storePath());
      EXPECT_EQ(failure.cause, "the file is not a database");
    }
  });
  inOwnThread([] { EXPECT_EQ(ksncore::lastStoreFailure().cause, ""); });
}
