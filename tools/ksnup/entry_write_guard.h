// Keeps the tool's writing commands and update runs of one store apart.
//
// An update run holds an exclusive flock on the run lock file of the store
// (update.lock in the updates folder of the state folder) from its start to
// its end. The library's update lock cannot keep the tool's own writing
// commands out of a run's way: it counts every process of one executable as
// one holder, and `ksnup update` and `ksnup set` are one executable. So a
// command that changes entries holds a shared flock on the same file for as
// long as it runs: it is refused while a run is under way, and a run that
// starts meanwhile is refused in turn. Writing commands do not exclude each
// other here; the library's lock and the store's transactions order them.
#ifndef KSNUP_TOOLS_KSNUP_ENTRY_WRITE_GUARD_H_
#define KSNUP_TOOLS_KSNUP_ENTRY_WRITE_GUARD_H_

#include <cstdint>
#include <string>

#include "tool_context.h"
#include "update/file_work.h"

namespace ksnuptool {

class EntryWriteGuard {
 public:
  EntryWriteGuard() = default;  // gives the shared lock back when it goes
  EntryWriteGuard(const EntryWriteGuard&) = delete;
  EntryWriteGuard& operator=(const EntryWriteGuard&) = delete;

  enum class Outcome {
    kHeld,       // no run can start until the guard goes
    kNoRunLock,  // the run lock file cannot be had, so no run can hold it either
    kRunUnderWay,
    kFailed,     // the file is there but cannot be locked
  };
  // Takes the shared lock without waiting. `why` says what kRunUnderWay,
  // kFailed and kNoRunLock mean: "an update run (process 1234) is under
  // way", or the file and the cause.
  Outcome take(std::string* why);

 private:
  update::Fd fd_;
};

// Takes `guard` for a command that changes entries, or ends the run: status
// 3 (kExitLocked) while an update run of the store is under way, 1 when the
// run lock cannot be looked at. Nothing has been changed at that point.
void guardEntryWrites(const Tool& tool, EntryWriteGuard* guard);

// True when an update or rollback of entry `number` was interrupted and its
// journal waits for the next update run to finish it.
bool hasUnfinishedJournal(uint32_t number);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_ENTRY_WRITE_GUARD_H_
