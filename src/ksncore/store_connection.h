// One connection to the configuration store, with its prepared statements.
//
// The store is one SQLite database per user, config.db in the configuration
// folder: a table keyed by (scope, component, identifier, key) that holds the
// value text, WITHOUT ROWID since the key is the only way in. The journal is
// WAL so that readers in other processes never wait for a writer, every
// commit is synced before it is acknowledged (synchronous=FULL: a call that
// returned success survives a power cut, also in a program that keeps the
// store open long after its last write), and a connection waits up to ten seconds
// for a lock that another process holds. The folder is 0700 and the files
// 0600, since the settings are the user's own.
//
// A connection that failed for any reason but a busy store is replaced at
// the next call: a file that was read-only, full or missing a moment ago may
// be fine now, and only a fresh connection sees it so. A store that reported
// damage is given SQLite's quick check when it is opened next, and stays
// unusable until the check finds it whole.
//
// A connection keeps the values it read (StoreCache) for as long as the
// store's WAL index shows no change; a failure of any statement empties it.
//
// Writers wait for each other in the order they came, in the kernel, on a
// lock of the file beside the store (host/writer_queue.h), before they ask
// SQLite for its write lock; SQLite's own sleep-and-retry is left for
// programs that do not queue.
//
// Each thread owns its connection (see configuration.cc), so nothing here
// locks. A connection belongs to the process that opened it: one inherited
// through fork() carries the parent's transaction and lock state, so the
// child abandons it, never using or closing it. Closing would be harmful
// too: POSIX file locks belong to a process, and closing any descriptor of
// the file drops them all, those of the child's own new connection included.
#ifndef KSNCORE_STORE_CONNECTION_H_
#define KSNCORE_STORE_CONNECTION_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/writer_queue.h"
#include "ksncore/export.h"
#include "ksncore/store_cache.h"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace ksncore {

// The table every store holds.
extern const char* const kStoreSchema;

// Counts the replacements of store files in this process (a repair puts a
// new file in place): a connection opened before the latest one opens anew.
uint64_t storeGeneration();
void noteStoreFileReplaced(const std::string& path);
// Closes this thread's connection unless a transaction of it is open (in
// configuration.cc, which owns the connections).
void closeThreadStoreConnection();

// This process's id without a system call per store call: it is read once
// and refreshed in the child of every fork().
pid_t currentProcessId();

class StoreConnection {
 public:
  enum Statement { kSelect, kUpsert, kBegin, kBeginImmediate, kCommit, kRollback, kStatementCount };

  // Opens the database at `path` in `folder` (made with mode 0700 when
  // missing), creating it and its table when needed. Only a regular file,
  // or one that a symbolic link at `path` leads to, is opened (see
  // store_file.h). Null when the store cannot be used; the failure has
  // been recorded then.
  static std::unique_ptr<StoreConnection> open(const std::string& folder, const std::string& path);

  // Finalizes the statements and closes the database, unless the connection
  // was inherited from the parent process.
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  const std::string& path() const { return path_; }
  // True once a statement failed other than by a busy store, or when SQLite
  // could open the file for reading only: the next call outside a
  // transaction opens anew, so that a store that became writable is written
  // at the first call that asks.
  bool broken() const { return broken_ || readOnly_ || generation_ != storeGeneration(); }

  // The prepared statement, ready to bind: each is prepared once and reused.
  sqlite3_stmt* statement(Statement which) const { return statements_[which]; }
  sqlite3* handle() const { return db_; }
  // Runs a statement without parameters or rows (BEGIN, COMMIT, ...).
  // False when it failed; the failure has been recorded. BEGIN IMMEDIATE
  // first waits for this connection's turn among the store's writers
  // (host/writer_queue.h); the end of the transaction, or a BEGIN that
  // failed, gives the turn on.
  bool run(Statement which);
  // The turn of a write that is its own transaction (a statement outside
  // any BEGIN): taken before the statement, given on after it.
  void enterWriters() { writers_.enter(); }
  void leaveWriters() { writers_.leave(); }
  // Records the failure of the last step on this connection.
  void fail(int resultCode);
  // True while a transaction is open on the connection.
  bool inTransaction() const;

  // The WAL index of the store as SQLite mapped it for this connection, or
  // null when the store is not in WAL mode or the index cannot be reached.
  const volatile void* walIndex() const;
  // The values read through this connection.
  StoreCache& cache() { return cache_; }

 private:
  explicit StoreConnection(std::string path);
  // Journal mode, schema and statements; an SQLite result code.
  int setUp();
  // Runs the quick check; true when it finds the file whole. A damaged
  // file's first problems are recorded.
  bool passesQuickCheck();
  void recordFailure(int resultCode, std::string_view note = {});

  std::string path_;
  sqlite3* db_ = nullptr;
  pid_t owner_ = 0;
  bool broken_ = false;
  bool readOnly_ = false;
  uint64_t generation_ = 0;
  // The journal mode is WAL, and the database file SQLite reads it through.
  bool wal_ = false;
  sqlite3_file* file_ = nullptr;
  sqlite3_stmt* statements_[kStatementCount] = {};
  StoreCache cache_;
  // Never left in a fork() child: the lock belongs to the open file
  // description the parent shares, and the child's closing of its copy
  // leaves the parent's turn alone.
  host::WriterQueue writers_;
};

// Records a store failure in the message log, once per process for each
// distinct text; `file` and `cause` name what failed and why, `note` adds
// SQLite's own words.
void recordStoreFailure(const std::string& file, std::string_view cause, std::string_view note);

// The cause of a failure in words a user understands ("disk full", "the
// file is not a database", ...), from SQLite's extended result code and the
// errno of the system call that failed (0 when none did).
std::string describeStoreFailure(int extendedCode, int systemErrno);

// The busy timeout of every connection opened from now on, in milliseconds
// (ten seconds unless changed). For tests that make the store busy; not part
// of the library's interface.
KSNCORE_API void setStoreBusyTimeoutForTests(int milliseconds);
int storeBusyTimeout();

}  // namespace ksncore

#endif  // KSNCORE_STORE_CONNECTION_H_
