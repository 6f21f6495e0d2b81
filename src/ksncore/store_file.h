// The file SQLite is given for the configuration store, decided before
// SQLite is asked to open anything.
//
// SQLite opens whatever stands at the path it is given. A character device
// such as /dev/null reads as an empty database and swallows writes, so the
// first setup on it leaves a rollback journal beside it, and SQLite plays
// that journal into the next real file of the name: the store comes back
// empty. A block device would be written to. So only a regular file is
// ever handed over, and a journal found beside something that is no file
// is moved out of SQLite's way (it cannot belong to any store that could
// stand there later).
//
// A symbolic link is followed here, once, and SQLite is given the file it
// leads to, so that the journal files lie beside the file they belong to.
// A store that does not exist yet is created here with mode 0600, since
// SQLite gives its journal files the database file's mode; an existing
// store and its journal files lose group and other access when the user
// owns them.
#ifndef KSNCORE_STORE_FILE_H_
#define KSNCORE_STORE_FILE_H_

#include <string>

namespace ksncore {

// The files SQLite keeps beside a database, by the suffix of their names.
inline constexpr const char* kStoreSideSuffixes[] = {"-wal", "-shm", "-journal"};

struct StoreFile {
  // The file to open: the store's own path, or the regular file its
  // symbolic link leads to. The store's own path when nothing regular
  // stands there.
  std::string path;
  // Nothing stands at the store's path (a link that leads nowhere is
  // something; it has a cause of its own).
  bool missing = false;
  // Why SQLite may not open it, in words ("is a character device, not a
  // file"); empty when it may.
  std::string cause;
  // More words for the message log; may be empty.
  std::string note;

  bool usable() const { return cause.empty(); }
};

enum class StoreFileUse {
  kOpenOrCreate,  // the connection: a missing store is created
  kOpenExisting,  // check, repair, backup: a missing store stays missing
};

// What SQLite may be given for the store at `path`. Never throws but for
// memory.
StoreFile locateStoreFile(const std::string& path, StoreFileUse use);

}  // namespace ksncore

#endif  // KSNCORE_STORE_FILE_H_
