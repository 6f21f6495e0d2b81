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
// Reads go through the connection's cache (store_cache.h) unless
// KSN_STORE_CACHE is 0: those outside any scope, and those of a scope opened
// with kCacheAllowed. Such a scope takes the WAL-index header at its start: the
// values kept under that header are what the store holds, so the scope
// begins its SQLite transaction only when a read misses or a write has to
// reach the file. Its first statement then shows whether the store is still
// in that state (the header is the same after it). When it is not and a
// value was already served from the cache, the scope's reads did not all
// come from one state of the store: the scope must be run again, and its
// owner repeats the work without the cache (mustRepeat()). Values read in a
// scope join the cache only when its state is the one the header names;
// a value written is forgotten, so the scope's own later reads of it go to
// its transaction and see the write at once, and a scope that wrote empties
// the cache when it ends, since its own commit changes the header as any
// other would. A write scope's reads before its first write run as
// statements of their own and are kept like those of a read scope, so its
// transaction holds only its writes; once it wrote, its reads go to its
// transaction and are not kept.
//
// A write of the value the store already holds writes nothing: the cache
// answers when it knows the value, the statement itself otherwise.
//
// A read is one step of the prepared SELECT, a write one step of the
// prepared INSERT OR REPLACE; texts are bound without copies (SQLITE_STATIC)
// because the statement is reset before the call returns.
#include "ksncore/configuration.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "host/paths.h"
#include "ksncore/store_connection.h"

namespace {

using ksncore::StoreCache;
using ksncore::StoreConnection;
using ksncore::StoreKey;
using ksncore::WalIndexHeader;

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
  // The cache in the current own scope: it may serve reads (cacheOn), the
  // transaction has not begun yet (lazy), it began and its first step will
  // show whether it sees the state of scopeHeader (confirmPending), a value
  // was served before it began, it turned out to see another state so the
  // scope must run again, and the scope wrote.
  bool cacheOn = false;
  bool lazy = false;
  bool confirmPending = false;
  bool servedFromCache = false;
  bool mustRepeat = false;
  bool wrote = false;
  // Reads the current write scope ran as statements of their own.
  int readsBeforeWriting = 0;
  WalIndexHeader scopeHeader;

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
    store.cacheOn = false;
    store.lazy = false;
    store.confirmPending = false;
    store.mustRepeat = false;
    store.wrote = false;
  }
  return store;
}

// KSN_STORE_CACHE=0 turns the cache off; asked afresh at each scope.
bool cacheWanted() {
  const char* setting = std::getenv("KSN_STORE_CACHE");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

bool currentHeader(const StoreConnection& connection, WalIndexHeader* header) {
  return ksncore::readWalIndexHeader(connection.walIndex(), header);
}

// After the first step of a begun scope: is its state the one its cached
// values came from? If not, the cache is done with for this scope.
void confirmState(ThreadStore& store, const StoreConnection& connection) {
  if (!store.confirmPending) return;
  store.confirmPending = false;
  WalIndexHeader now;
  if (currentHeader(connection, &now) && now == store.scopeHeader) return;
  store.cacheOn = false;
  if (store.servedFromCache) store.mustRepeat = true;
}

// Begins the transaction of a lazy scope. A write scope holds the write
// lock from then on, so no commit can come between: the state it sees is
// known at once. False when it could not begin; the scope is inert then.
bool beginNow(ThreadStore& store, StoreConnection& connection) {
  store.lazy = false;
  const bool write = store.outerKind == StoreTransaction::kWrite;
  if (!connection.run(write ? StoreConnection::kBeginImmediate : StoreConnection::kBegin)) {
    store.inertScope = true;
    store.scopeFailed = true;
    store.cacheOn = false;
    return false;
  }
  store.inTransaction = true;
  store.confirmPending = store.cacheOn;
  if (write) confirmState(store, connection);
  return true;
}

// The connection to use for the next statement, or null when the store
// cannot be used now (each failure has been recorded once).
StoreConnection* readyConnection(ThreadStore& store) {
  if (store.inTransaction || store.lazy) return store.connection.get();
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

namespace {

// How one read or write outside a begun transaction may use the cache. In
// a scope, the scope's header decides; outside any scope the statement is
// its own transaction, so the header is taken now and again after it.
struct CachePlan {
  bool serve = false;     // values kept may answer
  bool scoped = false;
  WalIndexHeader before;  // outside a scope: the header before the statement

  CachePlan(ThreadStore& store, StoreConnection& connection) : scoped(!store.atOutermost()) {
    if (scoped) {
      serve = store.cacheOn && !store.confirmPending;
    } else if (cacheWanted() && currentHeader(connection, &before)) {
      connection.cache().adopt(before);
      serve = true;
    }
  }
  // After the statement: may what it read be kept? Reads of a write scope
  // are not, but for the value a write found in place: most write scopes
  // do write, and a scope that wrote empties the cache at its end.
  bool keep(const ThreadStore& store, const StoreConnection& connection,
            bool foundByWrite = false) const {
    if (scoped)
      return store.cacheOn &&
             (store.outerKind == StoreTransaction::kRead || (foundByWrite && !store.wrote));
    WalIndexHeader after;
    return serve && currentHeader(connection, &after) && after == before;
  }
};

// What the store holds under the key, read by the prepared SELECT: 1 a
// text (in *text, valid until the statement's reset), 0 nothing, -1 the
// read failed (recorded and noted).
int selectValue(ThreadStore& store, StoreConnection& connection, StatementUse& select,
                const PiAdConfiguration& where, const ConfigString& key,
                std::string_view* text) {
  if (!select.bind(1, where.scope()) || !select.bind(2, where.component()) ||
      !select.bind(3, where.identifier()) || !select.bind(4, key)) {
    store.noteFailure();
    return -1;
  }
  int rc = sqlite3_step(select.get());
  if (!store.atOutermost()) confirmState(store, connection);
  if (rc == SQLITE_ROW) {
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
    int bytes = sqlite3_column_bytes(select.get(), 0);
    *text = std::string_view(value != nullptr ? value : "", static_cast<std::size_t>(bytes));
    return 1;
  }
  if (rc == SQLITE_DONE) return 0;
  connection.fail(rc);
  store.noteFailure();
  return -1;
}

StoreKey storeKey(const PiAdConfiguration& where, const ConfigString& key) {
  return {where.scope().text, where.component().text, where.identifier().text, key.text};
}

// A read of a write scope whose transaction has not begun (the identity of
// the entry a setter changes, most of all) is a read like any other: it
// runs as its own statement, and when the store's header reads as the
// scope's before and after it, the value is of the scope's state and joins
// the cache. The write transaction then holds only the writes, and a
// second setter given the same value finds both the identity and the value
// kept and begins no transaction at all. The value counts as served from
// the cache: the first step of the write transaction checks the state as
// for any other. A scope that reads more than a setter does (one that looks
// for a free entry number reads every entry's status) reads the rest in its
// transaction: one snapshot, not a lock of the log for every statement.
// 1 when the value is kept now, 0 when the store changed or the read could
// not be kept (the caller reads in the transaction), -1 when the scope is
// not such a scope.
constexpr int kMostReadsBeforeWriting = 4;  // a setter reads its entry's identity and the value

int readBeforeWriting(ThreadStore& store, StoreConnection& connection,
                      const PiAdConfiguration& where, const ConfigString& key,
                      const StoreKey& cacheKey) {
  if (store.outerKind != StoreTransaction::kWrite || !store.cacheOn || store.wrote ||
      store.readsBeforeWriting >= kMostReadsBeforeWriting) {
    return -1;
  }
  ++store.readsBeforeWriting;
  WalIndexHeader before;
  if (!currentHeader(connection, &before) || !(before == store.scopeHeader)) return 0;
  std::string_view text;
  int found;
  {
    StatementUse select(connection.statement(StoreConnection::kSelect));
    found = selectValue(store, connection, select, where, key, &text);
    if (found < 0) return 0;
    WalIndexHeader after;
    if (!currentHeader(connection, &after) || !(after == store.scopeHeader)) return 0;
    connection.cache().put(cacheKey, found == 1 ? &text : nullptr);
  }
  store.servedFromCache = true;
  return 1;
}

}  // namespace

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
  const StoreKey where = storeKey(*this, key);
  CachePlan cache(store, *connection);
  if (cache.serve) {
    if (const StoreCache::Value* kept = connection->cache().find(where)) {
      if (store.lazy) store.servedFromCache = true;
      return kept->present ? ConfigString(std::string_view(kept->text)) : defaultValue;
    }
  }
  if (store.lazy && !store.atOutermost()) {
    int kept = readBeforeWriting(store, *connection, *this, key, where);
    if (kept >= 0) {
      const StoreCache::Value* value = connection->cache().find(where);
      if (kept == 1 && value != nullptr)
        return value->present ? ConfigString(std::string_view(value->text)) : defaultValue;
    }
    if (!beginNow(store, *connection)) return defaultValue;
  }
  StatementUse select(connection->statement(StoreConnection::kSelect));
  std::string_view text;
  const int found = selectValue(store, *connection, select, *this, key, &text);
  if (found < 0) return defaultValue;
  if (cache.keep(store, *connection)) connection->cache().put(where, found == 1 ? &text : nullptr);
  return found == 1 ? ConfigString(text) : defaultValue;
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
  // A value the store holds already is not written again: the file, its
  // log and what every reader sees stay as they are. When the cache cannot
  // tell, the statement itself leaves an equal value alone.
  const StoreKey where = storeKey(*this, key);
  CachePlan cache(store, *connection);
  if (cache.serve) {
    const StoreCache::Value* kept = connection->cache().find(where);
    if (kept != nullptr && kept->present && kept->text == value.text) {
      if (store.lazy) store.servedFromCache = true;
      return 1;
    }
  }
  if (store.lazy && !store.atOutermost() && !beginNow(store, *connection)) return 0;
  StatementUse upsert(connection->statement(StoreConnection::kUpsert));
  if (!upsert.bind(1, scope_) || !upsert.bind(2, component_) || !upsert.bind(3, identifier_) ||
      !upsert.bind(4, key) || !upsert.bind(5, value)) {
    store.noteFailure();
    return 0;
  }
  // A write outside any scope is its own transaction and waits its turn
  // like one.
  if (store.atOutermost()) connection->enterWriters();
  int rc = sqlite3_step(upsert.get());
  if (store.atOutermost()) connection->leaveWriters();
  if (!store.atOutermost()) confirmState(store, *connection);
  if (rc != SQLITE_DONE) {
    connection->fail(rc);
    store.noteFailure();
    return 0;
  }
  if (sqlite3_changes(connection->handle()) == 0) {
    // The store held the value already. Only a scope that knows its state
    // may keep it.
    if (cache.keep(store, *connection, true)) {
      const std::string_view text = value.text;
      connection->cache().put(where, &text);
    }
    return 1;
  }
  if (store.atOutermost()) {
    connection->cache().clear();  // a commit of its own: the header moved on
  } else {
    // The scope's own later reads of the key go to its transaction, which
    // sees the write at once.
    store.wrote = true;
    connection->cache().forget(where);
  }
  return 1;
}

// The kind and options words belong to the suite's keyword model; this store
// keeps every value under (scope, component, identifier, key) alone.
PiBbIdentifierBasedKeyWord::PiBbIdentifierBasedKeyWord(const ConfigString& identifier,
                                                       const ConfigString& component,
                                                       const ConfigString& scope, int32_t kind,
                                                       int32_t options)
    : PiAdConfiguration(identifier, component, scope), kind_(kind), options_(options) {}

StoreTransaction::StoreTransaction(Kind kind, CacheUse cacheUse) {
  ThreadStore& store = threadStore();
  if (store.atOutermost()) {
    StoreConnection* connection = readyConnection(store);
    outermost_ = true;
    store.outerKind = kind;
    store.scopeUsed = false;
    store.servedFromCache = false;
    store.mustRepeat = false;
    store.wrote = false;
    store.readsBeforeWriting = 0;
    store.confirmPending = false;
    store.cacheOn = cacheUse == kCacheAllowed && connection != nullptr && cacheWanted() &&
                    currentHeader(*connection, &store.scopeHeader);
    if (store.cacheOn) {
      // Begun only when a read misses or a write has to reach the file.
      connection->cache().adopt(store.scopeHeader);
      active_ = true;
      store.lazy = true;
      store.inTransaction = false;
      store.inertScope = false;
      store.scopeFailed = false;
    } else {
      // A write scope takes the write lock at BEGIN: a read scope that later
      // wrote could find another writer got in between and fail without waiting.
      bool begun = connection != nullptr &&
                   connection->run(kind == kWrite ? StoreConnection::kBeginImmediate
                                                  : StoreConnection::kBegin);
      active_ = begun;
      store.lazy = false;
      store.inTransaction = begun;
      store.inertScope = !begun;
      store.scopeFailed = !begun;
    }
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
  // Committed or not, what the scope wrote is no longer a value of the
  // state the cache names.
  if (store.wrote && store.connection) store.connection->cache().clear();
  store.inTransaction = false;
  store.inertScope = false;
  store.scopeUsed = false;
  store.scopeFailed = false;
  store.cacheOn = false;
  store.lazy = false;
  store.confirmPending = false;
  store.servedFromCache = false;
  store.mustRepeat = false;
  store.wrote = false;
}

void StoreTransaction::commit() {
  if (!outermost_ || !active_) return;
  active_ = false;
  ThreadStore& store = threadStore();
  // Reads after the commit are the store's own transactions again.
  store.cacheOn = false;
  if (store.lazy) {  // nothing reached the file, so there is nothing to commit
    store.lazy = false;
    return;
  }
  if (!store.inTransaction || !store.connection) return;  // a parent's scope after fork()
  if (!store.connection->run(StoreConnection::kCommit)) {
    store.scopeFailed = true;
    if (store.connection->inTransaction())
      store.connection->run(StoreConnection::kRollback);  // a failed COMMIT can leave it open
  }
  store.inTransaction = false;
}

bool StoreTransaction::mustRepeat() const {
  return outermost_ && threadStore().mustRepeat;
}

bool StoreTransaction::failed() const {
  const ThreadStore& store = threadStore();
  return !store.atOutermost() && store.scopeUsed && store.scopeFailed;
}

namespace {

// The connection whose cache a note of the current scope may use, or null.
StoreConnection* noteConnection(ThreadStore& store) {
  if (store.atOutermost() || store.inertScope || !store.cacheOn || store.confirmPending ||
      store.wrote)
    return nullptr;
  return store.connection.get();
}

}  // namespace

bool findStoreNote(const ConfigString& name, ConfigString* text) {
  ThreadStore& store = threadStore();
  StoreConnection* connection = noteConnection(store);
  if (connection == nullptr) return false;
  const StoreCache::Value* kept = connection->cache().findNote(name.text);
  if (kept == nullptr) return false;
  *text = ConfigString(std::string_view(kept->text));
  if (store.lazy) store.servedFromCache = true;
  return true;
}

void keepStoreNote(const ConfigString& name, const ConfigString& text) {
  ThreadStore& store = threadStore();
  // cacheOn still holds: every read of the scope was of the state its
  // header names, which is the header the cache holds its values under.
  if (StoreConnection* connection = noteConnection(store))
    connection->cache().putNote(name.text, text.text);
}
