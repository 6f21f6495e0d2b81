// Looking after the configuration store: checking it, repairing a damaged
// one and taking a consistent copy of it.
//
// Each function works on this user's store (config.db in the configuration
// folder) through a connection of its own and returns a plain result:
// whether it did its work, what it found, and when it could not, an error in
// words. Nothing throws.
//
// A repair replaces the store file: programs that have the store open keep
// working on the old file until they open it anew, so run it while no other
// program uses the store. Programs in this process open it anew at their
// next call.
#ifndef KSNCORE_STORE_MAINTENANCE_H_
#define KSNCORE_STORE_MAINTENANCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ksncore/export.h"

namespace ksncore {

// The store file of this user (whether or not it exists).
KSNCORE_API std::string storeFilePath();

// The last time this thread's reads or writes could not reach the store
// (through the C interface or the classes): the store's file and the cause
// in words a user understands ("disk full", "the file is not a database",
// "busy: another program holds the store", ...). Each failure counts, also
// one whose line the message log already holds. Both texts are empty while
// the thread has met none. A program that reports UPRC_STORE_UNAVAILABLE
// takes its words from here.
struct StoreFailure {
  std::string file;
  std::string cause;
};
KSNCORE_API StoreFailure lastStoreFailure();

struct StoreCheck {
  std::string path;
  // The check ran; when false, `error` tells why not.
  bool checked = false;
  // The check found nothing wrong.
  bool healthy = false;
  // What the check found, in SQLite's words (at most 100 lines).
  std::vector<std::string> problems;
  // A sentence for a user: "the store is whole", "the store is damaged: ...".
  std::string summary;
  std::string error;
};

// The quick check, or with `thorough` the full integrity check (slower: it
// also compares every index with its table).
KSNCORE_API StoreCheck checkStore(bool thorough);

// Values whose keys agree up to their second dot ("UPDT.7.Status",
// "UPDT.7.Source") form one entry.
struct StoreRepair {
  std::string path;
  // A fresh store now stands at `path`; when false, `error` tells why not
  // and nothing was changed.
  bool repaired = false;
  // Where the damaged file was kept, beside the new one under a dated name
  // (config.db.damaged-YYYYMMDD-HHMMSS, with its -wal file when there was
  // one); empty when there was nothing to keep.
  std::string keptAs;
  // Values read from the damaged file and written to the new one.
  int64_t valuesSaved = 0;
  // Entries all of whose values were read.
  int entriesSaved = 0;
  // Entries of which some value could not be read (their readable values
  // are saved all the same), by name ("UPDT.7").
  std::vector<std::string> entriesLost;
  // Some part of the file could not be read and nothing tells which entries
  // it held (a damaged first page, a file that is no database).
  bool unknownLoss = false;
  // A sentence for a user: "saved 40 entries (480 values), lost 2: UPDT.5, UPDT.6".
  std::string summary;
  std::string error;
};

// Salvages every value that can still be read into a fresh store, keeps
// the damaged file beside it and tells what was saved and lost. A store
// that is whole is rewritten all the same (and loses nothing).
KSNCORE_API StoreRepair repairStore();

struct StoreBackup {
  std::string path;
  std::string file;
  bool written = false;
  std::string error;
};

// Writes a consistent copy of the store to `file` (replacing it) while
// other programs go on reading and writing the store. The copy is a store
// of its own, private to the user; it appears under its name only when whole.
KSNCORE_API StoreBackup backupStore(const std::string& file);

}  // namespace ksncore

#endif  // KSNCORE_STORE_MAINTENANCE_H_
