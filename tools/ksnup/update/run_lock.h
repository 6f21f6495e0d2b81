// The two locks an update run holds from its start to its end.
//
// The update lock of the library (ksnUP_AcquireLock) keeps other programs
// from changing the entries meanwhile; it counts every process of one
// executable as one holder, so two runs of the update program also take a
// lock of their own: an exclusive flock on "update.lock" in the state
// folder's updates folder, one per store. The tool's commands that change
// entries hold the same file shared while they run, so a run does not start
// under them either. Neither lock waits.
#ifndef KSNUP_TOOLS_UPDATE_RUN_LOCK_H_
#define KSNUP_TOOLS_UPDATE_RUN_LOCK_H_

#include <string>

#include "update/file_work.h"

namespace update {

// The process number an update run wrote into the run lock file `fd` once
// it held it; empty while it has not written it yet.
std::string runLockHolderPid(int fd);

class RunLocks {
 public:
  RunLocks() = default;
  ~RunLocks();
  RunLocks(const RunLocks&) = delete;
  RunLocks& operator=(const RunLocks&) = delete;

  // Takes both: true, or false with `holder` naming who has one of them; a
  // failure says why the run lock cannot be had at all (nobody holds it).
  Result<bool> acquire(const std::string& lockFile, std::string* holder);

 private:
  Fd runLock_;
  bool freeUpdateLock_ = false;  // this run took the update lock and gives it back
};

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_RUN_LOCK_H_
