// Helpers of the store tests: the keyword the update entries use, a look at
// the database through a connection of the test's own (as another process
// would see it), and the message log's lines about the store.
#ifndef KSNCORE_STORE_TEST_SUPPORT_H_
#define KSNCORE_STORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "ksncore/configuration.h"
#include "support/test_env.h"

namespace storetest {

inline PiBbIdentifierBasedKeyWord updateKeyword() {
  return PiBbIdentifierBasedKeyWord("Update entries", "Update", ">>CURUSER", 3, 0);
}

inline const ConfigString kNotFound("KSN_NOT_FOUND");

inline ConfigString read(const PiAdConfiguration& keyword, const char* key) {
  return keyword.getAttributeValue(key, kNotFound, 0x80000000u);
}

// Another program that holds the store exclusively (exclusive locking
// mode: even readers wait) until release() or its end. The store must
// exist, and no connection of the library may be open on it yet, so make it
// from a thread of its own.
class ExclusiveHolder {
 public:
  explicit ExclusiveHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"
                           " SELECT count(*) FROM config_values;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~ExclusiveHolder() { release(); }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;

  void release() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A connection of the test's own, independent of the library's.
class DirectStore {
 public:
  explicit DirectStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~DirectStore() { sqlite3_close(db_); }
  DirectStore(const DirectStore&) = delete;
  DirectStore& operator=(const DirectStore&) = delete;

  // The value stored for the update keyword under `key`, if any.
  std::optional<std::string> value(const std::string& key) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT value FROM config_values WHERE scope = '>>CURUSER' AND"
                       " component = 'Update' AND identifier = 'Update entries' AND key = ?1",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> result;
    if (sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return result;
  }

  void put(const std::string& key, const std::string& value) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT OR REPLACE INTO config_values VALUES"
                       " ('>>CURUSER', 'Update', 'Update entries', ?1, ?2)",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

  // Runs statements without rows; false when one failed.
  bool exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  std::string pragma(const char* name) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr);
    std::string result;
    if (sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return result;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The lines of the message log that the store wrote.
inline std::vector<std::string> storeLogLines(const ksntest::TestEnvironment& env) {
  std::vector<std::string> lines;
  for (const std::string& line : ksntest::readLines(env.messageLogPath()))
    if (line.find("\tKestrin\tCore\t-\t") != std::string::npos) lines.push_back(line);
  return lines;
}

}  // namespace storetest

#endif  // KSNCORE_STORE_TEST_SUPPORT_H_
