// The backup folder of an update: where the files it replaces or deletes are
// kept, as hard links, until the next update of the entry that changes
// something. It stands beside the target folder, never inside it, and on the
// same file system, so keeping a file copies no data.
#ifndef KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_
#define KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_

#include <cstdint>
#include <string>

#include "journal.h"

namespace update {

// ".NAME.ksnup-backup-TOKEN" beside the folder the target really is: a
// target that is a drive's root gets its backup beside the folder the drive
// map points at, not in the drive map.
std::string backupFolderFor(const std::string& target, const std::string& token);

// Makes the folder (mode 0700) once the target folder exists; empty, or why
// there is no such place on the target's file system.
std::string makeBackupFolder(const std::string& target, const std::string& backupFolder);

// The backup folder of the update that the entry's record names, or empty.
std::string previousBackupOf(const JournalPaths& paths, int32_t entry);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_
