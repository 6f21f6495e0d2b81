// The update lock as the ksnup tool shows it: whether writers are guarded by
// it at all, the holder's program path, and the running processes of this
// user whose program is the holder's, found through /proc.
#ifndef KSNUP_TOOLS_KSNUP_LOCK_STATE_H_
#define KSNUP_TOOLS_KSNUP_LOCK_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "text_json.h"

namespace ksnuptool {

struct HolderProcess {
  int pid = 0;
  std::string commandLine;  // the arguments joined by spaces
};

struct LockState {
  int32_t guard = 0;   // KSNUP_LOCK_GUARDED, _UNGUARDED or _DAMAGED
  std::string reason;  // why not guarded, in words; empty when guarded
  std::string holder;  // empty: the lock is free
  std::vector<HolderProcess> processes;
};

LockState readLockState();

// The processes of this user, other than this one, whose executable is
// `programPath` as the lock section keeps it (cut to 511 bytes; a program
// file deleted or replaced since it started counts under its old path), in
// pid order. A process whose executable link cannot be read is passed
// over: the kernel refuses it only for a process this user may not trace
// (one of another namespace, or under a security module's rule), never for
// an ordinary process of the user's own, and counting such processes would
// make the holder look alive for ever where one of them lives.
std::vector<HolderProcess> processesOfProgram(const std::string& programPath);

// "guarded", "unguarded" or "damaged".
const char* guardName(int32_t guard);

Json lockStateToJson(const LockState& state);
// "free", or "held by PATH" and a line per process, then whether writers are
// guarded, for people.
std::string lockStateText(const LockState& state);
// One line: whether writers are guarded, and why not.
std::string guardText(const LockState& state);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_LOCK_STATE_H_
