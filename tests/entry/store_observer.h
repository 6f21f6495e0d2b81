// StoreObserver: a test's view of the configuration store from below.
//
// It opens its own SQLite connection on the store file and adds triggers
// that copy every row the store inserts or updates, in order, into a log
// table of its own, so a test can see which keys an operation wrote, in
// which order and with which text -- including writes of "KSN_NOT_FOUND"
// that no read could tell from a key that was never written. A write of the
// value a key holds already reaches no row, so it shows no write. The store must exist (one read through a
// keyword creates it) before the observer is made.
#ifndef KSNUP_TESTS_ENTRY_STORE_OBSERVER_H_
#define KSNUP_TESTS_ENTRY_STORE_OBSERVER_H_

#include <ostream>
#include <string>
#include <vector>

struct sqlite3;

namespace ksntest {

struct StoreWrite {
  std::string key;
  std::string value;
  friend bool operator==(const StoreWrite&, const StoreWrite&) = default;
  friend std::ostream& operator<<(std::ostream& out, const StoreWrite& w) {
    return out << w.key << "=\"" << w.value << "\"";
  }
};

class StoreObserver {
 public:
  explicit StoreObserver(const std::string& storePath);
  ~StoreObserver();
  StoreObserver(const StoreObserver&) = delete;
  StoreObserver& operator=(const StoreObserver&) = delete;

  // The writes since the last call, oldest first.
  std::vector<StoreWrite> takeWrites();
  // The keys of those writes only, oldest first (and forgets them too).
  std::vector<std::string> takeWrittenKeys();
  // True when the store holds a row under `key` (under any binding).
  bool holds(const std::string& key) const;

 private:
  void exec(const std::string& sql) const;

  sqlite3* db_ = nullptr;
};

}  // namespace ksntest

#endif  // KSNUP_TESTS_ENTRY_STORE_OBSERVER_H_
