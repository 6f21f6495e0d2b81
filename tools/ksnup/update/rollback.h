// Rolling back an entry's last update: the record of that update (its
// journal, kept as entry-N.last) is turned into a rollback journal that puts
// the level file back first, restores every replaced and deleted file from
// the backup folder, removes the added files and folders, and writes the
// earlier Time back. A rollback whose kept copies are gone changes nothing,
// and so does one whose record names another identity or target than the
// entry has now: a number reused by a new entry, or an entry given a new
// target, never gets files put back that were another's.
#ifndef KSNUP_TOOLS_UPDATE_ROLLBACK_H_
#define KSNUP_TOOLS_UPDATE_ROLLBACK_H_

#include "update/journal.h"
#include "update/update_types.h"

namespace update {

// The rollback of report.entry, with both run locks held.
Report rollbackLocked(Report report, const JournalPaths& paths, const RunOptions& options);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_ROLLBACK_H_
