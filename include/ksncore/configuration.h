// The configuration store: keywords bound to a (scope, component, identifier)
// and text values under text keys.
//
// Values live in one SQLite database per user (config.db in the configuration
// folder, $XDG_CONFIG_HOME/kestrin). Each thread has its own connection with
// its prepared statements, so a read or a write is one statement step.
//
// The store never fails towards its callers: a store that cannot be opened or
// written gives the default on every read and drops every write, and each
// distinct failure is recorded once in the message log with the file and
// its cause in words. A StoreTransaction tells afterwards whether any of
// that happened inside it.
#ifndef KSNCORE_CONFIGURATION_H_
#define KSNCORE_CONFIGURATION_H_

#include <cstdint>

#include "ksncore/config_string.h"
#include "ksncore/export.h"

class KSNCORE_API PiAdConfiguration {
 public:
  PiAdConfiguration(const ConfigString& identifier, const ConfigString& component,
                    const ConfigString& scope);
  PiAdConfiguration(const PiAdConfiguration&) = default;
  ~PiAdConfiguration() = default;

  // Copies the other object's binding; a null pointer changes nothing.
  PiAdConfiguration& assign(const PiAdConfiguration* other);
  PiAdConfiguration& operator=(const PiAdConfiguration& other) { return assign(&other); }
  // Nonzero when both are bound alike; 0 for a null pointer.
  int32_t isEqual(const PiAdConfiguration* other) const;
  bool operator==(const PiAdConfiguration& other) const { return isEqual(&other) != 0; }

  // The key's text, or `defaultValue` when the key holds none.
  ConfigString getAttributeValue(const ConfigString& key, const ConfigString& defaultValue,
                                 uint32_t flags) const;
  // Stores the value's text under the key. Returns 1 when it reached the
  // store, 0 when the write was dropped (already recorded in the message log).
  int32_t setAttributeValue(const ConfigString& key, const ConfigString& value) const;

  const ConfigString& identifier() const { return identifier_; }
  const ConfigString& component() const { return component_; }
  const ConfigString& scope() const { return scope_; }

 private:
  ConfigString identifier_;
  ConfigString component_;
  ConfigString scope_;
};

class KSNCORE_API PiBbIdentifierBasedKeyWord : public PiAdConfiguration {
 public:
  PiBbIdentifierBasedKeyWord(const ConfigString& identifier, const ConfigString& component,
                             const ConfigString& scope, int32_t kind, int32_t options);
  PiBbIdentifierBasedKeyWord(const PiBbIdentifierBasedKeyWord&) = default;
  PiBbIdentifierBasedKeyWord& operator=(const PiBbIdentifierBasedKeyWord&) = default;
  ~PiBbIdentifierBasedKeyWord() = default;

 private:
  int32_t kind_;
  int32_t options_;
};

// A scoped transaction on this thread's store connection. Reads see one
// snapshot and writes land together on commit(); leaving the scope without
// commit() rolls back. A scope opened inside another joins the outer one:
// only the outermost scope begins, commits or rolls back. A Write scope takes
// the database's write lock at once, so a read followed by a write inside it
// is one step against every other thread and process.
//
// failed() tells whether the store let the scope down: some read or write
// was asked inside it, and the store could not be opened, the transaction
// could not begin, a read or write failed, or the commit did. A scope that
// asked nothing of the store never failed, even when the store is broken.
//
// A scope opened with kCacheAllowed may answer its reads from values kept
// by earlier ones, as long as the store shows no change since; it then
// begins its SQLite transaction only when a read misses or a write has to
// reach the file. mustRepeat() tells that such a scope found the store
// changed after it had served kept values: its reads did not all see one
// state, so its owner rolls it back (leaves the scope) and runs the work
// again in a scope with kStoreOnly, which always reads the store.
class KSNCORE_API StoreTransaction {
 public:
  enum Kind { kRead, kWrite };
  enum CacheUse { kCacheAllowed, kStoreOnly };
  explicit StoreTransaction(Kind kind, CacheUse cacheUse = kStoreOnly);
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  // Commits when this is the outermost scope; a commit that fails rolls
  // back and counts as a failure of the scope.
  void commit();
  // True when a read or write inside the outermost scope (this one or the
  // one it joined) did not reach the store, or its commit failed.
  bool failed() const;
  // True when the work of this outermost scope has to run again (see above).
  bool mustRepeat() const;

 private:
  bool outermost_ = false;
  bool active_ = false;
};

// A note: a text its owner worked out from the store's values inside a
// scope opened with kCacheAllowed (the numbers of the entries in use, say),
// kept with this thread's kept values and valid exactly as long as they
// are. Any change of the store forgets it, and a scope that was given a
// note and then finds the store changed must run again, as for any kept
// value. Only a scope whose reads were all of one state, and that wrote
// nothing, keeps one; outside such a scope, or with the cache off, nothing
// is found and nothing kept.
KSNCORE_API bool findStoreNote(const ConfigString& name, ConfigString* text);
KSNCORE_API void keepStoreNote(const ConfigString& name, const ConfigString& text);

#endif  // KSNCORE_CONFIGURATION_H_
