// The backup folder of an update: where the files it replaces or deletes are
// kept, as hard links, until the next update of the entry that changes
// something. It stands beside the target folder, never inside it, and on the
// same file system, so keeping a file copies no data.
#ifndef KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_
#define KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_

#include <cstdint>
#include <string>

#include "update/file_work.h"
#include "update/journal.h"

namespace update {

// The longest name a folder entry may have on the file systems we meet.
inline constexpr std::size_t kLongestName = 255;

// The folder a target really is: its own path with every link resolved, or
// for a target not made yet, its parent's resolved path and its own name. A
// target that is a drive's root gets its backup beside the folder the drive
// map points at, not in the drive map.
std::string realTargetOf(const std::string& target);

// ".NAME.ksnup-backup-TOKEN" beside the real target folder `realTarget`;
// a NAME too long for the name limit is shortened and given a hash of the
// whole name, so every target's backup has a name that fits.
std::string backupFolderFor(const std::string& realTarget, const std::string& token);

// Makes the folder (mode 0700) once the target folder exists, beside it and
// on its file system; a failure says why there is no such place. `targetFd`
// is the target folder.
Status makeBackupFolder(int targetFd, const std::string& backupFolder);

// The backup folder of the update that the entry's record names, or empty;
// a failure when the record is there but cannot be read.
Result<std::string> previousBackupOf(const JournalPaths& paths, int32_t entry);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_BACKUP_FOLDER_H_
