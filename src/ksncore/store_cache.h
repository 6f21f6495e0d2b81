// The values a store connection has read, kept for reads that come later,
// and the mark that tells whether they are still what the store holds.
//
// The mark is the header of the WAL index, the shared memory beside the
// database (the -shm file) that every connection in every process updates
// when it commits and when a checkpoint restarts the log. Its layout is
// SQLite's published WAL-index format: two copies of a 48-byte header (the
// writer fills the second, then the first), each with a version word, a
// change counter, an initialisation flag, the log's size and salts, and a
// checksum over its first 40 bytes. Reading it costs no system call: the
// region is the one SQLite itself mapped for the connection.
//
// A header is accepted only when both copies read alike with a barrier
// between them, the flag says initialised, the version is the one known here
// and the checksum holds; anything else counts as a change, and so does any
// difference from the header the values were read under. The values then
// go, and the next reads fill the cache anew.
//
// The cache never fails its caller: memory that cannot be had leaves the
// value out (or empties the cache), and the read goes to the store. It is
// bounded, and starts afresh when full.
//
// Exported for the tests only; not part of the library's interface.
#ifndef KSNCORE_STORE_CACHE_H_
#define KSNCORE_STORE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ksncore/export.h"

namespace ksncore {

// One copy of the WAL-index header, as 32-bit words in the machine's order.
struct KSNCORE_API WalIndexHeader {
  static constexpr int kWords = 12;
  uint32_t words[kWords] = {};
  bool operator==(const WalIndexHeader &other) const;
};

// Reads the header from the start of the WAL index. False when it is torn,
// not initialised, of another version or fails its checksum, or when there
// is no index.
KSNCORE_API bool readWalIndexHeader(const volatile void *walIndex, WalIndexHeader *header);

// The full key of a value: its scope, component, identifier and key.
struct StoreKey {
  std::string_view scope;
  std::string_view component;
  std::string_view identifier;
  std::string_view key;
};

class KSNCORE_API StoreCache {
 public:
  // What the store holds under a key: a text, or nothing.
  struct Value {
    bool present = false;
    std::string text;
  };

  // Values kept before the cache starts afresh.
  static constexpr std::size_t kMaxValues = 16384;

  StoreCache() = default;
  StoreCache(const StoreCache &) = delete;
  StoreCache &operator=(const StoreCache &) = delete;

  // Takes `header` as the state the next values are read under; the values
  // kept so far go unless they were read under this very header.
  void adopt(const WalIndexHeader &header) noexcept;
  // The header the values were read under; false when there is none.
  bool holds(const WalIndexHeader &header) const { return known_ && header_ == header; }

  // The value kept under the key, or null.
  const Value *find(const StoreKey &key) noexcept;
  // Keeps what the store holds under the key (`text` null: nothing).
  void put(const StoreKey &key, const std::string_view *text) noexcept;
  // A note: a text the caller worked out from values read under the same
  // header (the entry numbers in use, say), kept and forgotten with them.
  // Its names never meet a key's.
  const Value *findNote(std::string_view name) noexcept;
  void putNote(std::string_view name, std::string_view text) noexcept;
  // Forgets the value under the key.
  void forget(const StoreKey &key) noexcept;
  // Forgets every value and the header.
  void clear() noexcept;
  std::size_t size() const { return values_.size(); }

 private:
  // A key is kept as its four parts, each after its length, so no text can
  // pass for another split of the same characters; a note as four bytes of
  // all ones (never a scope's length) and its name. Lookups by a StoreKey
  // hash and compare its parts where they stand, with no key text made.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const StoreKey &key) const noexcept;
    // Not noexcept on purpose: libstdc++ then keeps each kept key's hash
    // beside it, instead of hashing the keys again as it walks a bucket.
    std::size_t operator()(const std::string &text) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string &a, const std::string &b) const noexcept { return a == b; }
    bool operator()(const StoreKey &key, const std::string &text) const noexcept;
    bool operator()(const std::string &text, const StoreKey &key) const noexcept {
      return (*this)(key, text);
    }
  };
  using Values = std::unordered_map<std::string, Value, KeyHash, KeyEqual>;

  // Builds the key text in probe_; false when memory ran out.
  bool buildProbe(const StoreKey &key) noexcept;
  bool buildNoteProbe(std::string_view name) noexcept;
  void keep(const std::string_view *text) noexcept;

  Values values_;
  std::string probe_;
  WalIndexHeader header_;
  bool known_ = false;
};

}  // namespace ksncore

#endif  // KSNCORE_STORE_CACHE_H_
