// Opening, setting up and closing a connection to the configuration store,
// and the once-per-process record of its failures.
#include "ksncore/store_connection.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "host/paths.h"
#include "ksncore/messages.h"

namespace ksncore {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSetupRetryMs = 5;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS config_values ("
    " scope TEXT NOT NULL, component TEXT NOT NULL, identifier TEXT NOT NULL,"
    " key TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (scope, component, identifier, key)) WITHOUT ROWID";

constexpr const char* kStatementTexts[StoreConnection::kStatementCount] = {
    "SELECT value FROM config_values"
    " WHERE scope = ?1 AND component = ?2 AND identifier = ?3 AND key = ?4",
    "INSERT OR REPLACE INTO config_values (scope, component, identifier, key, value)"
    " VALUES (?1, ?2, ?3, ?4, ?5)",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// Errors that say the file itself is unusable, so that only a new
// connection can heal; a busy database or a full disk is not one of them.
bool isFileFault(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

bool isBusy(int resultCode) {
  return (resultCode & 0xff) == SQLITE_BUSY || (resultCode & 0xff) == SQLITE_LOCKED;
}

// The texts already recorded. Never destroyed: a thread may still fail
// while the process exits.
struct RecordedFailures {
  std::mutex mutex;
  std::set<std::string> texts;
};
RecordedFailures& recordedFailures() {
  static RecordedFailures* failures = new RecordedFailures;
  return *failures;
}

constexpr int kAbandonedRoom = 64;
std::atomic<int> abandonedCount{0};

}  // namespace

// Handles inherited through fork() are never closed; they are kept here so
// that a leak checker sees them as held on purpose (external linkage keeps
// the compiler from dropping the stores). A child has few, one per thread
// that had a connection; one beyond the room is simply dropped. No lock: a
// mutex inherited through fork() may be held by a parent thread that does
// not exist in the child.
sqlite3* abandonedHandles[kAbandonedRoom];

namespace {

void keepAbandoned(sqlite3* db) {
  int slot = abandonedCount.fetch_add(1, std::memory_order_relaxed);
  if (slot < kAbandonedRoom) abandonedHandles[slot] = db;
}

}  // namespace

void recordStoreFailure(const std::string& file, std::string_view error, std::string_view note) {
  try {
    std::string text = "The configuration store \"" + file + "\" cannot be used: ";
    text.append(error);
    if (!note.empty()) text.append(" (").append(note).append(")");
    text.append(".");
    {
      // A broken store fails on every call; one line tells it all.
      RecordedFailures& failures = recordedFailures();
      std::lock_guard<std::mutex> hold(failures.mutex);
      if (!failures.texts.insert(text).second) return;
    }
    MessageLog("Kestrin", "Core", 0).logText(ConfigString(std::move(text)));
  } catch (...) {
    // Out of memory: the record is lost; the caller's call goes on.
  }
}

namespace {

std::atomic<pid_t> knownProcessId{0};

void refreshProcessId() { knownProcessId.store(getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t currentProcessId() {
  static const bool watching = [] {
    refreshProcessId();
    pthread_atfork(nullptr, nullptr, refreshProcessId);
    return true;
  }();
  (void)watching;
  return knownProcessId.load(std::memory_order_relaxed);
}

StoreConnection::StoreConnection(std::string path) : path_(std::move(path)), owner_(getpid()) {}

StoreConnection::~StoreConnection() {
  // In a child of fork() the handle still holds the parent's state; closing
  // its descriptors would drop the file locks of the child's own connection.
  if (owner_ != getpid()) {
    keepAbandoned(db_);
    return;
  }
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

std::unique_ptr<StoreConnection> StoreConnection::open(const std::string& folder,
                                                       const std::string& path) {
  bool folderReady = host::makeFolders(folder, 0700);
  // The owner exists before the handle, so nothing can leak it.
  std::unique_ptr<StoreConnection> connection(new StoreConnection(path));
  int rc = sqlite3_open_v2(path.c_str(), &connection->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (connection->db_ == nullptr) {  // SQLite could not even allocate its handle
    recordStoreFailure(path, sqlite3_errstr(rc), {});
    return nullptr;
  }
  if (rc != SQLITE_OK) {
    connection->recordFailure(folderReady ? "" : "its folder cannot be created");
    return nullptr;
  }
  // Creating the database and switching it to WAL take locks that SQLite
  // does not wait for when several connections start on a new file at once
  // (it answers "database is locked" rather than risk a deadlock), so the
  // setup is tried again for as long as the busy timeout would have waited.
  // The clock decides, not a count of the pauses: a setup step may itself
  // wait in the busy handler, and a store that another connection holds
  // throughout must cost one busy timeout, not one per attempt.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  sqlite3_busy_timeout(connection->db_, kBusyTimeoutMs);
  int setupCode = connection->setUp();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!isBusy(setupCode) || left.count() <= kSetupRetryMs) break;
    sqlite3_sleep(kSetupRetryMs);
    sqlite3_busy_timeout(connection->db_, static_cast<int>(left.count()) - kSetupRetryMs);
    setupCode = connection->setUp();
  }
  sqlite3_busy_timeout(connection->db_, kBusyTimeoutMs);
  if (setupCode != SQLITE_OK) {
    connection->recordFailure();
    return nullptr;
  }
  return connection;
}

// The first statements read the file's header, so a file that is no
// database fails here, before any caller relies on the connection.
int StoreConnection::setUp() {
  int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  for (int i = 0; rc == SQLITE_OK && i < kStatementCount; ++i) {
    if (statements_[i] == nullptr)
      rc = sqlite3_prepare_v3(db_, kStatementTexts[i], -1, SQLITE_PREPARE_PERSISTENT,
                              &statements_[i], nullptr);
  }
  return rc;
}

bool StoreConnection::run(Statement which) {
  sqlite3_stmt* statement = statements_[which];
  int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) fail(rc);  // before the reset, while the error text is the step's
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

void StoreConnection::fail(int resultCode) {
  if (isFileFault(resultCode)) broken_ = true;
  recordFailure();
}

bool StoreConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void StoreConnection::recordFailure(std::string_view note) {
  recordStoreFailure(path_, sqlite3_errmsg(db_), note);
}

}  // namespace ksncore
