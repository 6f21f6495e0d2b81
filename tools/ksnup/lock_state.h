// The update lock as the ksnup tool shows it: the holder's program path and
// the running processes of that program, found through /proc.
#ifndef KSNUP_TOOLS_KSNUP_LOCK_STATE_H_
#define KSNUP_TOOLS_KSNUP_LOCK_STATE_H_

#include <string>
#include <vector>

#include "tools/ksnup/text_json.h"

namespace ksnuptool {

struct HolderProcess {
  int pid = 0;
  std::string commandLine;  // the arguments joined by spaces
};

struct LockState {
  std::string holder;  // empty: the lock is free
  std::vector<HolderProcess> processes;
};

LockState readLockState();

// The processes whose executable is `programPath` (compared as the lock
// section keeps it: cut to 511 bytes), in pid order.
std::vector<HolderProcess> processesOfProgram(const std::string& programPath);

Json lockStateToJson(const LockState& state);
// "free", or "held by PATH" and a line per process, for people.
std::string lockStateText(const LockState& state);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_LOCK_STATE_H_
