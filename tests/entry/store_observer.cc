// StoreObserver (see store_observer.h). The triggers live in the store file
// itself, so they see the writes of every connection and process; the log
// table and triggers belong to the test's temporary store only.
#include "entry/store_observer.h"

#include <sqlite3.h>

#include <stdexcept>

namespace ksntest {
namespace {

// The store's table of values and the log the triggers fill.
constexpr const char* kSetup =
    "CREATE TABLE IF NOT EXISTS observed_writes ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, value TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS observe_insert AFTER INSERT ON config_values BEGIN"
    " INSERT INTO observed_writes (key, value) VALUES (NEW.key, NEW.value); END;"
    "CREATE TRIGGER IF NOT EXISTS observe_update AFTER UPDATE ON config_values BEGIN"
    " INSERT INTO observed_writes (key, value) VALUES (NEW.key, NEW.value); END;";

}  // namespace

// Opens without SQLITE_OPEN_CREATE, so a missing store file is an error instead of a new empty
// database. A failed open can still leave a handle, which holds the message and must be closed, so
// the text is copied first.
StoreObserver::StoreObserver(const std::string& storePath) {
  if (sqlite3_open_v2(storePath.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the store " + storePath + ": " + error);
  }
  // Set before the setup, which needs the write lock: another connection may hold it, and this
  // waits up to 10 seconds.
  sqlite3_busy_timeout(db_, 10000);
  exec(kSetup);
}

// The log table and triggers stay in the file, so writes go on being logged after the observer is
// gone.
StoreObserver::~StoreObserver() { sqlite3_close(db_); }

// Runs one or more statements separated by semicolons, stopping at the first that fails. SQLite
// allocates the message, so it is copied and freed before the throw.
void StoreObserver::exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("store observer: " + text + " in: " + sql);
  }
}

std::vector<StoreWrite> StoreObserver::takeWrites() {
  std::vector<StoreWrite> writes;
  sqlite3_stmt* select = nullptr;
  // Takes the write lock before reading. Otherwise a write logged between the SELECT and the
  // DELETE would be erased without being returned.
  exec("BEGIN IMMEDIATE");
  if (sqlite3_prepare_v2(db_, "SELECT key, value FROM observed_writes ORDER BY seq", -1, &select,
                         nullptr) != SQLITE_OK) {
    exec("ROLLBACK");
    throw std::runtime_error(std::string("store observer: ") + sqlite3_errmsg(db_));
  }
  while (sqlite3_step(select) == SQLITE_ROW) {
    // Each text is copied into a string here because SQLite's pointers last only until the next
    // step.
    writes.push_back({reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                      reinterpret_cast<const char*>(sqlite3_column_text(select, 1))});
  }
  sqlite3_finalize(select);
  exec("DELETE FROM observed_writes; COMMIT");
  return writes;
}

// Empties the same log as takeWrites. Repeats stay: writes to a, b, a give a, b, a.
std::vector<std::string> StoreObserver::takeWrittenKeys() {
  std::vector<std::string> keys;
  for (StoreWrite& w : takeWrites()) keys.push_back(std::move(w.key));
  return keys;
}

// Looks at the store's own table, not the log, so pending writes are kept.
bool StoreObserver::holds(const std::string& key) const {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM config_values WHERE key = ?1", -1, &select,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("store observer: ") + sqlite3_errmsg(db_));
  }
  sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  bool found = sqlite3_step(select) == SQLITE_ROW;
  sqlite3_finalize(select);
  return found;
}

}  // namespace ksntest
