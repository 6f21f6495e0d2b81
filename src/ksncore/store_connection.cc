// Opening, setting up and closing a connection to the configuration store,
// and the once-per-process record of its failures in words.
#include "ksncore/core_mutex.h"
#include "ksncore/store_connection.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <set>
#include <utility>

#include "host/paths.h"
#include "host/private_files.h"
#include "ksncore/messages.h"
#include "ksncore/store_file.h"
#include "ksncore/store_maintenance.h"

namespace ksncore {
namespace {

std::atomic<int> busyTimeoutMs{10000};
constexpr int kSetupRetryMs = 5;
// How many problems of a failed quick check the log line names.
constexpr int kReportedProblems = 3;

std::atomic<uint64_t> replacements{0};

constexpr const char* kStatementTexts[StoreConnection::kStatementCount] = {
    "SELECT value FROM config_values"
    " WHERE scope = ?1 AND component = ?2 AND identifier = ?3 AND key = ?4",
    // A value the store holds already is left alone: nothing reaches the
    // file, and the commit of a transaction that changed nothing writes nothing.
    "INSERT INTO config_values (scope, component, identifier, key, value)"
    " VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (scope, component, identifier, key) DO UPDATE SET value = excluded.value"
    " WHERE value IS NOT excluded.value",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

bool isBusy(int resultCode) {
  return (resultCode & 0xff) == SQLITE_BUSY || (resultCode & 0xff) == SQLITE_LOCKED;
}

// Stores that reported damage in this process: the next open of one runs the
// quick check first. Never destroyed, like the recorded texts below.
struct SuspectStores {
  CoreMutex mutex;
  std::set<std::string> paths KSN_GUARDED_BY(mutex);
};
SuspectStores& suspectStores() {
  static SuspectStores* suspects = new SuspectStores;
  return *suspects;
}

bool isSuspect(const std::string& path) {
  SuspectStores& suspects = suspectStores();
  CoreMutexGuard hold(suspects.mutex);
  return suspects.paths.count(path) != 0;
}

void markSuspect(const std::string& path, bool suspect) {
  try {
    SuspectStores& suspects = suspectStores();
    CoreMutexGuard hold(suspects.mutex);
    if (suspect)
      suspects.paths.insert(path);
    else
      suspects.paths.erase(path);
  } catch (...) {
    // Out of memory: the check is skipped; the damage still fails each call.
  }
}

// The texts already recorded. Never destroyed: a thread may still fail
// while the process exits.
struct RecordedFailures {
  CoreMutex mutex;
  std::set<std::string> texts KSN_GUARDED_BY(mutex);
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

const char* const kStoreSchema =
    "CREATE TABLE IF NOT EXISTS config_values ("
    " scope TEXT NOT NULL, component TEXT NOT NULL, identifier TEXT NOT NULL,"
    " key TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (scope, component, identifier, key)) WITHOUT ROWID";

uint64_t storeGeneration() { return replacements.load(std::memory_order_acquire); }

void noteStoreFileReplaced(const std::string& path) {
  markSuspect(path, false);  // the new file has not shown any damage
  replacements.fetch_add(1, std::memory_order_acq_rel);
}

int storeBusyTimeout() { return busyTimeoutMs.load(std::memory_order_relaxed); }

void setStoreBusyTimeoutForTests(int milliseconds) {
  busyTimeoutMs.store(milliseconds, std::memory_order_relaxed);
}

std::string describeStoreFailure(int extendedCode, int systemErrno) {
  switch (systemErrno) {
    case ENOSPC:
    case EDQUOT:
      return "disk full";
    case EROFS:
      return "read-only file system";
    case EISDIR:
      return "a folder stands where the file belongs";
    case ENOTDIR:
      return "a file stands where a folder of its path belongs";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EIO:
      return "input/output error: the disk or its file system failed";
    default:
      break;
  }
  switch (extendedCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "busy: another program holds the store";
    case SQLITE_FULL:
      return "disk full";
    case SQLITE_NOTADB:
      return "the file is not a database";
    case SQLITE_CORRUPT:
      return "the file is damaged";
    case SQLITE_READONLY:
      return "the file cannot be written";
    case SQLITE_CANTOPEN:
      return "the file cannot be opened";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "permission denied";
    case SQLITE_NOMEM:
      return "out of memory";
    case SQLITE_IOERR:
      return "input/output error";
    default:
      return sqlite3_errstr(extendedCode);
  }
}

namespace {

// The last failure each thread met, for lastStoreFailure().
thread_local StoreFailure lastFailure;

}  // namespace

StoreFailure lastStoreFailure() {
  try {
    return lastFailure;
  } catch (...) {
    return {};  // out of memory: no words to give
  }
}

void recordStoreFailure(const std::string& file, std::string_view cause, std::string_view note) {
  try {
    lastFailure.file = file;
    lastFailure.cause.assign(cause);
    std::string text = "The configuration store \"" + file + "\" cannot be used: ";
    text.append(cause);
    if (!note.empty()) text.append(" (").append(note).append(")");
    text.append(".");
    {
      // A broken store fails on every call; one line tells it all.
      RecordedFailures& failures = recordedFailures();
      CoreMutexGuard hold(failures.mutex);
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

StoreConnection::StoreConnection(std::string path)
    : path_(std::move(path)), owner_(getpid()), generation_(storeGeneration()) {}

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
  bool folderReady = host::makePrivateFolder(folder);
  // SQLite is given only a regular file, made private beforehand (see
  // store_file.h), and never creates one itself: a file that vanished
  // since is a failure of this open, not a store made with the umask's mode.
  const StoreFile file = locateStoreFile(path, StoreFileUse::kOpenOrCreate);
  if (!file.usable()) {
    std::string note = file.note;
    if (!folderReady) note.append(note.empty() ? "" : "; ").append("its folder cannot be created");
    recordStoreFailure(path, file.cause, note);
    return nullptr;
  }
  // The owner exists before the handle, so nothing can leak it.
  std::unique_ptr<StoreConnection> connection(new StoreConnection(path));
  int rc = sqlite3_open_v2(file.path.c_str(), &connection->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (connection->db_ == nullptr) {  // SQLite could not even allocate its handle
    recordStoreFailure(path, describeStoreFailure(rc, 0), sqlite3_errstr(rc));
    return nullptr;
  }
  if (rc != SQLITE_OK) {
    connection->recordFailure(rc, folderReady ? "" : "its folder cannot be created");
    return nullptr;
  }
  // Creating the database and switching it to WAL take locks that SQLite
  // does not wait for when several connections start on a new file at once
  // (it answers "database is locked" rather than risk a deadlock), so the
  // setup is tried again for as long as the busy timeout would have waited.
  // The clock decides, not a count of the pauses: a setup step may itself
  // wait in the busy handler, and a store that another connection holds
  // throughout must cost one busy timeout, not one per attempt.
  const int busyTimeout = busyTimeoutMs.load(std::memory_order_relaxed);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeout);
  sqlite3_busy_timeout(connection->db_, busyTimeout);
  int setupCode = connection->setUp();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!isBusy(setupCode) || left.count() <= kSetupRetryMs) break;
    sqlite3_sleep(kSetupRetryMs);
    sqlite3_busy_timeout(connection->db_, static_cast<int>(left.count()) - kSetupRetryMs);
    setupCode = connection->setUp();
  }
  sqlite3_busy_timeout(connection->db_, busyTimeout);
  if (setupCode != SQLITE_OK) {
    connection->recordFailure(setupCode);
    if ((setupCode & 0xff) == SQLITE_CORRUPT) markSuspect(path, true);
    return nullptr;
  }
  connection->readOnly_ = sqlite3_db_readonly(connection->db_, "main") == 1;
  // Beside the file SQLite keeps its journal files by, so that every
  // program writing the store meets the same queue whichever link it took.
  connection->writers_ = host::WriterQueue::open(file.path);
  if (sqlite3_file_control(connection->db_, "main", SQLITE_FCNTL_FILE_POINTER,
                           &connection->file_) != SQLITE_OK)
    connection->file_ = nullptr;
  if (isSuspect(path)) {
    if (!connection->passesQuickCheck()) return nullptr;
    markSuspect(path, false);
  }
  return connection;
}

// The first statements read the file's header, so a file that is no
// database fails here, before any caller relies on the connection.
int StoreConnection::setUp() {
  // The pragma answers with the mode in force: a store it could not switch
  // (a file it may only read, for one) keeps its old mode, and no value read
  // from it is kept.
  auto noteMode = [](void* wal, int columns, char** values, char**) {
    *static_cast<bool*>(wal) = columns == 1 && values[0] != nullptr &&
                               sqlite3_stricmp(values[0], "wal") == 0;
    return 0;
  };
  wal_ = false;
  int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", noteMode, &wal_, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kStoreSchema, nullptr, nullptr, nullptr);
  for (int i = 0; rc == SQLITE_OK && i < kStatementCount; ++i) {
    if (statements_[i] == nullptr)
      rc = sqlite3_prepare_v3(db_, kStatementTexts[i], -1, SQLITE_PREPARE_PERSISTENT,
                              &statements_[i], nullptr);
  }
  return rc;
}

bool StoreConnection::run(Statement which) {
  if (which == kBeginImmediate) writers_.enter();
  sqlite3_stmt* statement = statements_[which];
  int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) fail(rc);  // before the reset, while the error text is the step's
  sqlite3_reset(statement);
  if (writers_.entered() && !inTransaction()) writers_.leave();
  return rc == SQLITE_DONE;
}

bool StoreConnection::passesQuickCheck() {
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
  std::string problems;
  int count = 0;
  while (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW) {
    const char* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    std::string_view text = line != nullptr ? line : "";
    if (text == "ok") continue;
    if (++count <= kReportedProblems) problems.append(problems.empty() ? "" : "; ").append(text);
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc != SQLITE_OK) {
    problems = sqlite3_errmsg(db_);
    count = count == 0 ? 1 : count;
  }
  sqlite3_finalize(check);
  if (count == 0) return true;
  recordStoreFailure(path_, "the file is damaged",
                     "the quick check found: " + problems +
                         "; a repair of the store saves what can still be read");
  return false;
}

void StoreConnection::fail(int resultCode) {
  cache_.clear();  // whatever went wrong may have been a change of the file
  // A busy store heals by itself; anything else may need a fresh look at
  // the file (its mode, its file system, its contents).
  if (!isBusy(resultCode)) broken_ = true;
  if ((resultCode & 0xff) == SQLITE_CORRUPT) markSuspect(path_, true);
  recordFailure(resultCode);
}

bool StoreConnection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The setup ran statements in WAL mode, so SQLite has opened and mapped the
// index already: asking for its first region without extending it only
// hands back SQLite's own mapping, without a system call. A process that
// shrank the -shm file under it would hurt SQLite's own reads of the same
// header at every transaction just as much; the cache adds no reach of its own.
const volatile void* StoreConnection::walIndex() const {
  constexpr int kWalIndexRegion = 32768;  // the index is kept in regions of 32 KiB
  if (!wal_ || file_ == nullptr || file_->pMethods == nullptr || file_->pMethods->iVersion < 2 ||
      file_->pMethods->xShmMap == nullptr)
    return nullptr;
  void volatile* region = nullptr;
  if (file_->pMethods->xShmMap(file_, 0, kWalIndexRegion, 0, &region) != SQLITE_OK) return nullptr;
  return region;
}

void StoreConnection::recordFailure(int resultCode, std::string_view note) {
  const int extended = sqlite3_extended_errcode(db_);
  const int code = (extended & 0xff) == (resultCode & 0xff) ? extended : resultCode;
  // SQLite keeps the errno of the last failed system call only for I/O and
  // open errors, and keeps it until the next one: any other code would be
  // paired with a stale errno. A file that cannot be written because its
  // whole file system is read-only says so.
  int systemErrno = 0;
  if ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN)
    systemErrno = sqlite3_system_errno(db_);
  if (((code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN) &&
      host::onReadOnlyFileSystem(path_))
    systemErrno = EROFS;
  std::string words = sqlite3_errmsg(db_);
  if (!note.empty()) words.append("; ").append(note);
  recordStoreFailure(path_, describeStoreFailure(code, systemErrno), words);
}

}  // namespace ksncore
