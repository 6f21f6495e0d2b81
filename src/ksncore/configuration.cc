// The configuration store's public classes: keywords, values and scoped
// transactions, over one store connection per thread.
//
// Each thread keeps its own connection (thread_local), so threads never
// share a transaction and no lock is taken on the way to SQLite. The
// database path is worked out afresh on every call, since the folders follow
// the environment; the connection is opened anew only when the path changed,
// the file proved faulty, or the process is a fork() child of the one that
// opened it. A transaction stays on the database it began on.
//
// Within a scope, every failure (a store that cannot be opened, a BEGIN,
// statement or COMMIT that fails) is noted, so that the scope can tell its
// owner that the store did not do the work it was asked; the reads and
// writes themselves still give the default or drop the value.
//
// A read is one step of the prepared SELECT, a write one step of the
// prepared INSERT OR REPLACE; texts are bound without copies (SQLITE_STATIC)
// because the statement is reset before the call returns.
#include "ksncore/configuration.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <memory>
#include <string>

#include "host/paths.h"
#include "ksncore/store_connection.h"

namespace {

using ksncore::StoreConnection;

// The store state of one thread.
struct ThreadStore {
  std::unique_ptr<StoreConnection> connection;
  pid_t owner = 0;
  // StoreTransaction scopes open on this thread; the first `inheritedDepth`
  // of them were opened by the parent before a fork() and are not ours.
  int depth = 0;
  int inheritedDepth = 0;
  // The outermost own scope began its transaction, or could not (then it is
  // inert and writes inside it are dropped, so that a scope's writes never
  // land one by one outside the transaction they belong to).
  bool inTransaction = false;
  bool inertScope = false;
  StoreTransaction::Kind outerKind = StoreTransaction::kRead;
  // Of the current own scope: a read or write was asked of the store, and
  // some store step of the scope failed.
  bool scopeUsed = false;
  bool scopeFailed = false;

  bool atOutermost() const { return depth == inheritedDepth; }
  void noteUse() {
    if (!atOutermost()) scopeUsed = true;
  }
  void noteFailure() {
    if (!atOutermost()) scopeFailed = true;
  }
};

ThreadStore& threadStore() {
  static thread_local ThreadStore store;
  pid_t self = ksncore::currentProcessId();
  if (store.owner != self) {
    // First use on this thread, or the first in a fork() child: whatever the
    // parent had open is abandoned (the connection's destructor leaves an
    // inherited handle alone) and the parent's open scopes become inert.
    store.connection.reset();
    store.owner = self;
    store.inheritedDepth = store.depth;
    store.inTransaction = false;
    store.inertScope = false;
    store.scopeUsed = false;
    store.scopeFailed = false;
  }
  return store;
}

// The connection to use for the next statement, or null when the store
// cannot be used now (each failure has been recorded once).
StoreConnection* readyConnection(ThreadStore& store) {
  if (store.inTransaction) return store.connection.get();
  std::string folder = host::configFolder();
  std::string path = folder + "/config.db";
  if (store.connection && (store.connection->path() != path || store.connection->broken()))
    store.connection.reset();
  if (!store.connection) store.connection = StoreConnection::open(folder, path);
  return store.connection.get();
}

// Resets the statement when the call ends, however it ends, so it holds no
// read snapshot and no pointer to the caller's texts.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() { sqlite3_reset(statement_); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // False for a text too long for SQLite's int length (never for a key).
  bool bind(int index, const ConfigString& value) {
    if (value.text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return sqlite3_bind_text(statement_, index, value.text.data(),
                             static_cast<int>(value.text.size()), SQLITE_STATIC) == SQLITE_OK;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

namespace ksncore {

void closeThreadStoreConnection() {
  ThreadStore& store = threadStore();
  if (store.atOutermost()) store.connection.reset();
}

}  // namespace ksncore

PiAdConfiguration::PiAdConfiguration(const ConfigString& identifier, const ConfigString& component,
                                     const ConfigString& scope)
    : identifier_(identifier), component_(component), scope_(scope) {}

PiAdConfiguration& PiAdConfiguration::assign(const PiAdConfiguration* other) {
  if (other != nullptr && other != this) {
    identifier_ = other->identifier_;
    component_ = other->component_;
    scope_ = other->scope_;
  }
  return *this;
}

int32_t PiAdConfiguration::isEqual(const PiAdConfiguration* other) const {
  if (other == nullptr) return 0;
  return (identifier_ == other->identifier_ && component_ == other->component_ &&
          scope_ == other->scope_)
             ? 1
             : 0;
}

ConfigString PiAdConfiguration::getAttributeValue(const ConfigString& key,
                                                  const ConfigString& defaultValue,
                                                  uint32_t /*flags*/) const {
  ThreadStore& store = threadStore();
  store.noteUse();
  // A scope whose transaction could not begin has already waited out the
  // busy timeout once: its reads give the default at once, so that a call
  // costs at most one timeout, not one per statement.
  if (store.inertScope && !store.atOutermost()) return defaultValue;
  StoreConnection* connection = readyConnection(store);
  if (connection == nullptr) {
    store.noteFailure();
    return defaultValue;
  }
  StatementUse select(connection->statement(StoreConnection::kSelect));
  if (!select.bind(1, scope_) || !select.bind(2, component_) || !select.bind(3, identifier_) ||
      !select.bind(4, key)) {
    store.noteFailure();
    return defaultValue;
  }
  int rc = sqlite3_step(select.get());
  if (rc == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
    int bytes = sqlite3_column_bytes(select.get(), 0);
    return ConfigString(std::string(text != nullptr ? text : "", static_cast<std::size_t>(bytes)));
  }
  if (rc != SQLITE_DONE) {
    connection->fail(rc);
    store.noteFailure();
  }
  return defaultValue;
}

int32_t PiAdConfiguration::setAttributeValue(const ConfigString& key,
                                             const ConfigString& value) const {
  ThreadStore& store = threadStore();
  store.noteUse();
  if (store.inertScope && !store.atOutermost()) return 0;
  StoreConnection* connection = readyConnection(store);
  if (connection == nullptr) {
    store.noteFailure();
    return 0;
  }
  StatementUse upsert(connection->statement(StoreConnection::kUpsert));
  if (!upsert.bind(1, scope_) || !upsert.bind(2, component_) || !upsert.bind(3, identifier_) ||
      !upsert.bind(4, key) || !upsert.bind(5, value)) {
    store.noteFailure();
    return 0;
  }
  int rc = sqlite3_step(upsert.get());
  if (rc == SQLITE_DONE) return 1;
  connection->fail(rc);
  store.noteFailure();
  return 0;
}

// The kind and options words belong to the suite's keyword model; this store
// keeps every value under (scope, component, identifier, key) alone.
PiBbIdentifierBasedKeyWord::PiBbIdentifierBasedKeyWord(const ConfigString& identifier,
                                                       const ConfigString& component,
                                                       const ConfigString& scope, int32_t kind,
                                                       int32_t options)
    : PiAdConfiguration(identifier, component, scope), kind_(kind), options_(options) {}

StoreTransaction::StoreTransaction(Kind kind) {
  ThreadStore& store = threadStore();
  if (store.atOutermost()) {
    StoreConnection* connection = readyConnection(store);
    // A write scope takes the write lock at BEGIN: a read scope that later
    // wrote could find another writer got in between and fail without waiting.
    bool begun = connection != nullptr &&
                 connection->run(kind == kWrite ? StoreConnection::kBeginImmediate
                                                : StoreConnection::kBegin);
    outermost_ = true;
    active_ = begun;
    store.inTransaction = begun;
    store.inertScope = !begun;
    store.outerKind = kind;
    store.scopeUsed = false;
    store.scopeFailed = !begun;
  } else {
    // Joining a read transaction cannot give a write scope its write lock up
    // front; the caller has to open the write scope outermost.
    assert(!(kind == kWrite && store.outerKind == kRead) &&
           "a write transaction cannot be nested in a read transaction");
  }
  ++store.depth;
}

StoreTransaction::~StoreTransaction() {
  ThreadStore& store = threadStore();
  if (store.depth == 0) return;
  int level = store.depth--;
  if (level <= store.inheritedDepth) {
    // A scope the parent opened before fork(): its transaction lives on the
    // parent's connection, which this process must not touch.
    --store.inheritedDepth;
    return;
  }
  if (!outermost_) return;
  if (active_ && store.inTransaction && store.connection) {
    store.connection->run(StoreConnection::kRollback);
  }
  store.inTransaction = false;
  store.inertScope = false;
  store.scopeUsed = false;
  store.scopeFailed = false;
}

void StoreTransaction::commit() {
  if (!outermost_ || !active_) return;
  active_ = false;
  ThreadStore& store = threadStore();
  if (!store.inTransaction || !store.connection) return;  // a parent's scope after fork()
  if (!store.connection->run(StoreConnection::kCommit)) {
    store.scopeFailed = true;
    if (store.connection->inTransaction())
      store.connection->run(StoreConnection::kRollback);  // a failed COMMIT can leave it open
  }
  store.inTransaction = false;
}

bool StoreTransaction::failed() const {
  const ThreadStore& store = threadStore();
  return !store.atOutermost() && store.scopeUsed && store.scopeFailed;
}
