// Naming, making and finding backup folders.
#include "backup_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "file_ops.h"

namespace update {

// Derives a backup folder's path from the real location of the target, creates it, and reads the
// path of an earlier one from an entry's last journal. A target that does not exist yet is named
// through its resolved parent; "/a/b" with token T gives "/a/.b.ksnup-backup-T".
std::string backupFolderFor(const std::string& target, const std::string& token) {
  std::string real = target;
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) != nullptr) {
    real = resolved;
  } else if (::realpath(parentOf(target).c_str(), resolved) != nullptr) {
    real = std::string(resolved) + "/" + baseNameOf(target);
  }
  return parentOf(real) + "/." + baseNameOf(real) + ".ksnup-backup-" + token;
}

std::string makeBackupFolder(const std::string& target, const std::string& backupFolder) {
  FileState folder = stateOfPath(target);
  FileState beside = stateOfPath(parentOf(backupFolder));
  if (!folder.isFolder) return "the target folder \"" + target + "\" cannot be made";
  // Hard links and renames cannot cross file systems, so both folders must be on the same device.
  if (!beside.isFolder || beside.device != folder.device) {
    return "there is no place for a backup folder beside \"" + target + "\" on the same file system";
  }
  // mkdir fails if the name is taken, so an existing folder is never reused.
  if (::mkdir(backupFolder.c_str(), 0700) != 0) {
    return describeError("cannot create the backup folder", backupFolder, errno);
  }
  return {};
}

// The backup folder of the update that `last` records, or empty.
std::string previousBackupOf(const JournalPaths& paths, int32_t entry) {
  std::optional<std::string> text = readWholeFile(paths.last(entry));
  if (!text) return {};
  std::optional<Journal> journal = decodeJournal(*text);
  return journal ? journal->backupFolder : std::string();
}

}  // namespace update
