// Deciding what SQLite may open for the store: the kind of what stands at
// its path, its symbolic link followed once, a new store made private, its
// journal files checked and narrowed, and a stale journal moved aside.
#include "ksncore/store_file.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "host/error_text.h"
#include "host/private_files.h"
#include "ksncore/store_connection.h"

namespace ksncore {
namespace {

using host::FileKind;

// What stands where a regular file belongs, for the cause: "is a FIFO
// (named pipe), not a file".
std::string kindWords(FileKind kind) {
  switch (kind) {
    case FileKind::kFolder: return "is a folder, not a file";
    case FileKind::kSymbolicLink: return "is a symbolic link, not a file";
    case FileKind::kCharacterDevice: return "is a character device, not a file";
    case FileKind::kBlockDevice: return "is a block device, not a file";
    case FileKind::kFifo: return "is a FIFO (named pipe), not a file";
    case FileKind::kSocket: return "is a socket, not a file";
    default: return "is not a regular file";
  }
}

// The cause when the store's own path is no file. A folder keeps the words
// SQLite's failure on it has always been given.
std::string storeKindWords(FileKind kind) {
  return kind == FileKind::kFolder ? describeStoreFailure(SQLITE_CANTOPEN, EISDIR) : kindWords(kind);
}

StoreFile refused(const std::string& path, std::string cause, std::string note = {}) {
  StoreFile file;
  file.path = path;
  file.cause = std::move(cause);
  file.note = std::move(note);
  return file;
}

// A rollback journal beside something that is no file was made by an
// attempt to use that something as a store; played into a store put there
// later, it would overwrite that store's pages. It is kept, under a name
// SQLite never opens. The words for the message log, empty when there was none.
std::string setAsideJournal(const std::string& path) {
  const std::string journal = path + "-journal";
  int error = 0;
  if (host::fileKind(journal, &error) != FileKind::kFile) return {};
  const std::string kept = journal + ".orphaned";
  std::error_code failed;
  std::filesystem::rename(journal, kept, failed);
  if (failed)
    return "a journal beside it, which must never be played into a store, cannot be moved aside: " +
           failed.message();
  return "the journal left beside it was moved to " + kept + ", so that it is never played into a store";
}

}  // namespace

StoreFile locateStoreFile(const std::string& path, StoreFileUse use) {
  int error = 0;
  FileKind kind = host::fileKind(path, &error);
  if (kind == FileKind::kMissing && use == StoreFileUse::kOpenOrCreate) {
    error = host::createPrivateFile(path);
    if (error == 0)
      kind = FileKind::kFile;
    else if (error == EEXIST)  // another program made the store meanwhile
      kind = host::fileKind(path, &error);
    else
      return refused(path, describeStoreFailure(SQLITE_CANTOPEN, error),
                     "the file cannot be created: " + host::describeError(error));
  }
  if (kind == FileKind::kMissing) {
    StoreFile file = refused(path, "there is no store");
    file.missing = true;
    return file;
  }
  if (kind == FileKind::kUnknown && error != 0)
    return refused(path, describeStoreFailure(SQLITE_CANTOPEN, error), host::describeError(error));

  std::string resolved = path;
  if (kind == FileKind::kSymbolicLink) {
    resolved = host::resolvedPath(path, &error);
    if (resolved.empty() && error == ENOENT)
      return refused(path, "is a symbolic link to a file that does not exist");
    if (resolved.empty())
      return refused(path, "is a symbolic link that cannot be followed", host::describeError(error));
    kind = host::fileKind(resolved, &error);
    if (kind != FileKind::kFile)
      return refused(path, "links to " + resolved + ", which " + kindWords(kind));
  } else if (kind != FileKind::kFile) {
    return refused(path, storeKindWords(kind),
                   use == StoreFileUse::kOpenOrCreate ? setAsideJournal(path) : std::string());
  }

  StoreFile file;
  file.path = resolved;
  // SQLite opens its journal files by name and would follow a link or open
  // a device just the same.
  for (const char* suffix : kStoreSideSuffixes) {
    const FileKind side = host::fileKind(resolved + suffix, &error);
    if (side != FileKind::kMissing && side != FileKind::kFile) {
      file.cause = "the file " + resolved + suffix + " beside it " + kindWords(side);
      return file;
    }
  }
  // Before SQLite makes a journal file with the database file's mode.
  host::makePrivateFile(resolved);
  for (const char* suffix : kStoreSideSuffixes) host::makePrivateFile(resolved + suffix);
  return file;
}

}  // namespace ksncore
