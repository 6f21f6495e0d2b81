// Naming, making and finding backup folders.
#include "update/backup_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "update/file_work.h"

namespace update {
namespace {

constexpr const char* kBackupMark = ".ksnup-backup-";

// FNV-1a: a short, stable mark of a long name; nothing depends on it being
// hard to forge, only on two names rarely sharing it.
uint64_t nameHash(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The first bytes of `name`, at most `limit`, never cutting a UTF-8 sequence.
std::string headOf(const std::string& name, std::size_t limit) {
  std::size_t end = std::min(limit, name.size());
  while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

std::string realTargetOf(const std::string& target) {
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) return resolved;
  if (::realpath(parentOf(target).c_str(), resolved) != nullptr) {
    return std::string(resolved) + "/" + baseNameOf(target);
  }
  return target;
}

std::string backupFolderFor(const std::string& realTarget, const std::string& token) {
  const std::string name = baseNameOf(realTarget);
  const std::string tail = std::string(kBackupMark) + token;
  std::string folder(1, '.');
  folder.append(name).append(tail);
  if (folder.size() > kLongestName) {
    char mark[24];
    std::snprintf(mark, sizeof mark, "~%016" PRIx64, nameHash(name));
    const std::size_t room = kLongestName - 1 - tail.size() - std::char_traits<char>::length(mark);
    folder.resize(1);
    folder.append(headOf(name, room)).append(mark).append(tail);
  }
  return parentOf(realTarget) + "/" + folder;
}

Status makeBackupFolder(int targetFd, const std::string& backupFolder) {
  struct stat target;
  if (kernel().fstat(targetFd, &target) != 0) return callFailure(Problem::kWriteFailed, "cannot look at the target folder of", backupFolder, errno);
  Result<Fd> opened = openFolderAt(parentOf(backupFolder));
  if (!opened) {
    return failure(Problem::kWriteFailed, "there is no place for a backup folder at \"" + backupFolder + "\"");
  }
  const Fd beside = std::move(*opened);
  struct stat parent;
  if (kernel().fstat(beside.get(), &parent) != 0 || parent.st_dev != target.st_dev) {
    return failure(Problem::kWriteFailed, "there is no place for a backup folder at \"" + backupFolder +
           "\" on the target's file system");
  }
  if (int e = errorOf(makeFolderIn(beside.get(), baseNameOf(backupFolder), 0700))) {
    return callFailure(Problem::kWriteFailed, "cannot create the backup folder", backupFolder, e);
  }
  // Its name, and the target's beside it when this run made the target, are
  // durable before the journal is committed: a staging made durable one
  // folder at a time flushes the folders below the target and the backup
  // folder, never the folder that holds them.
  if (int e = retryOnInterrupt([&] { return kernel().fsync(beside.get()); })) {
    return callFailure(Problem::kWriteFailed, "cannot make durable the folder of", backupFolder, e);
  }
  return Done{};
}

// The backup folder of the update that `last` records, or empty.
Result<std::string> previousBackupOf(const JournalPaths& paths, int32_t entry) {
  ksnfs::Result<std::string> text = readRecord(paths.last(entry));
  // A record that is there but cannot be read names a folder nobody would
  // remove if this update went on without it.
  if (!text && text.failure().problem != Problem::kFileMissing) {
    return failure(text.failure().problem, "cannot read the record of the last update: " + text.failure().message(),
                   text.failure().error);
  }
  if (!text) return std::string();
  std::optional<Journal> journal = decodeJournal(*text);
  return journal ? journal->backupFolder : std::string();
}

}  // namespace update
