// The lock's guard, holder and the holder's running processes (see
// lock_state.h). A process of another user, a kernel thread, a process
// that ended while it was looked at and one whose program cannot be read
// are passed over.
#include "lock_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ksnup/ksnup.h"
#include "text_table.h"
#include "tool_context.h"

namespace ksnuptool {
namespace fs = std::filesystem;

namespace {

// Gathers the state of the update lock from the library and from /proc, then renders it as JSON or
// text. readLockState asks for the guard and its reason, then for the holder, and only with a
// holder does it search for processes running that program. These are separate reads, not one
// snapshot, so a process may start or end in between. The `lock break` command relies on the
// process list to decide whether the holder still runs.
constexpr std::size_t kHolderPathLimit = 511;

// Picks the process directories out of the other names in /proc. At most 9 digits means at most
// 999999999, which fits an int, so the later std::stoi cannot overflow.
bool isPid(const std::string& name) {
  return !name.empty() && name.size() <= 9 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The program path as the section would keep it.
std::string asKept(std::string path) {
  // The path from /proc must be cut just as the kept one was, or a program with a longer path
  // would never match its own lock.
  if (path.size() > kHolderPathLimit) path.resize(kHolderPathLimit);
  return path;
}

bool isHoldersProgram(const std::string& exe, const std::string& programPath) {
  if (asKept(exe) == programPath) return true;
  // The kernel marks a program file removed (or replaced) since the start.
  const std::string deleted = " (deleted)";
  // The mark is taken off before the path is cut, because the kept path never had it. Cutting
  // first could leave part of the mark at the end.
  return exe.size() > deleted.size() &&
         exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0 &&
         asKept(exe.substr(0, exe.size() - deleted.size())) == programPath;
}

std::string commandLineOf(const fs::path& process) {
  std::ifstream in(process / "cmdline", std::ios::binary);
  std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
  // The kernel ends each argument with a zero byte. Those at the end are dropped first, so
  // "ksnup\0lock\0" becomes "ksnup lock" without a trailing space. A file that cannot be read
  // gives an empty text.
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  return arguments;
}

// The state and its reason from the library.
void readGuard(LockState* state) {
  std::string reason(512, '\0');
  uint32_t required = 0;
  state->guard = ksnUP_GetLockState(reason.data(), static_cast<uint32_t>(reason.size()), &required);
  // `required` counts the closing zero byte. A reason that does not fit is asked for once more
  // with a buffer of that size, and the guard is taken again so that both come from the same call.
  if (required > reason.size()) {
    reason.assign(required, '\0');
    state->guard = ksnUP_GetLockState(reason.data(), required, &required);
  }
  // Cuts the buffer to the text without its zero byte. If the reason outgrew the second buffer as
  // well, it is dropped rather than shown in part.
  reason.resize(required > 0 && required <= reason.size() ? required - 1 : 0);
  state->reason = std::move(reason);
}

}  // namespace

std::vector<HolderProcess> processesOfProgram(const std::string& programPath) {
  std::vector<HolderProcess> found;
  const uid_t user = geteuid();
  const std::string self = std::to_string(getpid());
  std::error_code error;
  // An error while listing ends the loop, and the processes found so far are returned.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // This process is left out: if the holder is ksnup itself, `lock break` would otherwise take
    // its own run for a living holder and refuse.
    if (!isPid(name) || name == self) continue;
    struct stat owner {};
    // A failing stat usually means the process has ended since it was listed.
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != user) continue;
    std::error_code linkError;
    const std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    if (linkError || !isHoldersProgram(exe, programPath)) continue;
    found.push_back({std::stoi(name), commandLineOf(it->path())});
  }
  std::sort(found.begin(), found.end(),
            [](const HolderProcess& a, const HolderProcess& b) { return a.pid < b.pid; });
  return found;
}

LockState readLockState() {
  LockState state;
  readGuard(&state);
  state.holder = lockHolderName();
  if (!state.holder.empty()) state.processes = processesOfProgram(state.holder);
  return state;
}

// Any value other than guarded or damaged reads as unguarded, and guardText draws the same line.
const char* guardName(int32_t guard) {
  switch (guard) {
    case KSNUP_LOCK_GUARDED:
      return "guarded";
    case KSNUP_LOCK_DAMAGED:
      return "damaged";
    default:
      return "unguarded";
  }
}

// The keys are the same in every state, with null for a missing holder or reason. "held" follows
// from the holder's name alone, not from the guard.
Json lockStateToJson(const LockState& state) {
  Json processes = Json::array();
  for (const HolderProcess& p : state.processes) {
    processes.push_back(Json{{"pid", p.pid}, {"commandLine", textToJson(p.commandLine)}});
  }
  return Json{{"held", !state.holder.empty()},
              {"holder", state.holder.empty() ? Json(nullptr) : textToJson(state.holder)},
              {"processes", processes},
              {"guard", guardName(state.guard)},
              {"reason", state.reason.empty() ? Json(nullptr) : textToJson(state.reason)}};
}

std::string guardText(const LockState& state) {
  const std::string why = state.reason.empty() ? "" : ": " + displayText(state.reason);
  switch (state.guard) {
    case KSNUP_LOCK_GUARDED:
      return "writers are guarded by the update lock\n";
    case KSNUP_LOCK_DAMAGED:
      return "the lock section is damaged" + why +
             "; every writer is refused until ksnup lock break clears it\n";
    default:
      return "writers are unguarded" + why + "\n";
  }
}

std::string lockStateText(const LockState& state) {
  std::string text;
  if (state.holder.empty()) {
    text = "the update lock is free\n";
  } else {
    text = "the update lock is held by " + displayText(state.holder) + "\n";
    // This is the case in which `lock break` works without --force.
    if (state.processes.empty()) text += "no process of that program is running\n";
    for (const HolderProcess& p : state.processes)
      text += "  pid " + std::to_string(p.pid) + ": " + displayText(p.commandLine) + "\n";
  }
  return text + guardText(state);
}

}  // namespace ksnuptool
