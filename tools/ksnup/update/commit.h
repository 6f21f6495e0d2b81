// Carrying out a journal: the commit of an update or a rollback, the undoing
// of a staging that did not reach its commit, and the finishing step.
//
// The commit puts every staged file in place by a rename (a file there is
// first hard-linked into the backup folder, so no target file is ever
// missing and a program that has the old file open keeps it), applies the
// deletions the same way, makes every touched folder durable, and only then
// puts the level file in place. Finishing writes the entry's Time and turns
// the journal into the record that rollback undoes.
//
// Every step below the target goes through the target folder's descriptor
// and enters each folder without following a link (folder_tree.h): a link
// where a file is replaced is itself replaced, a link on the way to a file
// stops the step. Kept files are reached through the backup folder's.
#ifndef KSNUP_TOOLS_UPDATE_COMMIT_H_
#define KSNUP_TOOLS_UPDATE_COMMIT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_work.h"
#include "update/journal.h"
#include "update/update_types.h"

namespace update {

using Checkpoint = std::function<void(std::string_view step)>;

// The folders a journal works in, each opened once.
struct JournalFolders {
  std::shared_ptr<const Fd> target;  // null while the target folder is not there
  Fd backupParent;                   // the folder that holds the backup folder
  Fd backup;                         // invalid while there is none
};
// Opens what is there of the journal's folders; `target` is the run's own
// descriptor of the target folder when it has one, else it is opened by the
// journal's path.
JournalFolders openJournalFolders(const Journal& journal, std::shared_ptr<const Fd> target = nullptr);

// Does every operation of a committed journal (again); the first failure
// stops it. Fills the report's lists. `justStaged` tells that the calling
// run staged the files itself and nothing was put in place yet, so a file
// the plan saw nowhere needs no look before it goes in.
Status applyJournal(const Journal& journal, const JournalFolders& folders,
                    const Checkpoint& checkpoint, Report* report, bool justStaged = false);

// After a failure or a veto before the commit: removes the staged files, the
// backup folder and the folders the staging created. The target is as it was.
// The first removal that failed, if any: the journal must then stay, for
// the next run to remove the rest.
Status undoStaging(const Journal& journal, const JournalFolders& folders);

// After applyJournal: writes the Time, removes the folder that is no longer
// needed, and leaves the journal as the record of the last update (or, for
// a rollback, removes that record).
Status finishJournal(const Journal& journal, const JournalPaths& paths,
                          const Checkpoint& checkpoint);

// Writes the entry's Time in one store transaction; false when the store
// did not take it.
bool writeEntryTime(int32_t entry, const std::string& time);

// The Time text of now (seconds since 1970).
std::string timeNow();

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_COMMIT_H_
