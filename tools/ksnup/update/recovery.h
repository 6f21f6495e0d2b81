// The journals that runs killed midway (or a machine that lost power) left
// in the state folder: a committed one is done again to its end, so the
// target ends wholly new; one that never reached its commit is undone, so
// the target stays wholly old. Every run does this first.
#ifndef KSNUP_TOOLS_UPDATE_RECOVERY_H_
#define KSNUP_TOOLS_UPDATE_RECOVERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "update/file_work.h"
#include "update/journal.h"

namespace update {

// Finishes or undoes every journal left in the state folder by a run that
// did not end: what was done in words, the entries whose interrupted update
// was finished (their post-update callback is still due), and the first
// failure, if any (the journals after it are still tried).
Status recoverPendingJournals(const JournalPaths& paths, std::vector<std::string>* finished,
                              std::vector<int32_t>* finishedUpdates);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_RECOVERY_H_
