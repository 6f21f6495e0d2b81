// The update program's engine: plan, run, roll back and recover update
// entries. The commands of the ksnup tool call these and render the result.
//
// A run takes the locks (run_lock.h), finishes any journal an earlier run
// left (commit.h), plans (plan.h), asks the pre-update callback, stages every
// file beside its target, keeps the files it will replace or delete as hard
// links in a backup folder beside the target folder, makes it all durable,
// commits through a journal and then calls the post-update callback. A
// failing post-update callback rolls the update back unless the options say
// to keep it. The migration callbacks are never called. Every failure is
// recorded in the message log.
#ifndef KSNUP_TOOLS_UPDATE_UPDATER_H_
#define KSNUP_TOOLS_UPDATE_UPDATER_H_

#include <cstdint>
#include <vector>

#include "update/update_types.h"

namespace update {

// What a run of the entry would do; changes nothing and takes no lock.
Plan check(int32_t entry, bool force, bool repair = false);

// A held entry gives Outcome::Held unless the options say evenIfHeld.
Report runUpdate(int32_t entry, const RunOptions& options);
// Every entry in use, in number order; a failed entry does not stop the
// others, and a held one is reported held and left alone.
std::vector<Report> runAll(const RunOptions& options);

// Puts the target back as it was before the entry's last update that
// changed something; a second rollback finds nothing to do.
Report rollback(int32_t entry, const RunOptions& options);

// Finishes (or undoes) the journals left by runs that did not end.
Report recover(const RunOptions& options);

// More changed files than this are made durable with one syncfs of the
// target's file system, fewer with one fsync per file and folder.
// bench/update_bench measured one syncfs faster already at 10 files (3.0 ms
// against 3.6 ms) and far faster at 10,004 files (0.46 s against 2.1 s), so
// every run with a change takes the syncfs.
inline constexpr std::size_t kFilesPerSyncfs = 0;

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_UPDATER_H_
