// The lock commands of the ksnup tool: `lock` shows who holds the update
// lock and whether writers are guarded by it, `lock release` gives it back
// (only a program of the holder's path can), and `lock break` empties it for
// a holder that was killed before it could give it back.
#include <memory>

#include "ksnup/ksnup.h"
#include "commands.h"
#include "lock_state.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

std::string pidList(const std::vector<HolderProcess>& processes) {
  std::string pids;
  for (const HolderProcess& p : processes)
    pids += (pids.empty() ? "" : ", ") + std::to_string(p.pid);
  return pids;
}

// A lock is broken only while no process of the user runs the holder's
// program: a running holder would go on writing as if it alone could.
// --force breaks it anyway.
void breakCommand(Tool& tool, bool force) {
  const LockState state = readLockState();
  if (state.guard == KSNUP_LOCK_UNGUARDED)
    tool.failWith("lock break: there is no lock section to clear" +
                  (state.reason.empty() ? std::string() : " (" + displayText(state.reason) + ")"));
  if (state.holder.empty() && state.guard == KSNUP_LOCK_GUARDED) {
    if (tool.json)
      tool.printJson(Json{{"broken", false}, {"holder", nullptr}, {"forced", force}});
    else
      tool.print("the update lock is free; nothing to break\n");
    return;
  }
  if (!state.processes.empty() && !force)
    tool.failWith("lock break: " + displayText(state.holder) + " still runs (pid " +
                  pidList(state.processes) + "); nothing was changed (--force breaks it all the same)");
  if (ksnUP_BreakLock() != 1) tool.failWith("lock break: the lock section cannot be written");
  if (tool.json) {
    tool.printJson(Json{{"broken", true},
                        {"holder", state.holder.empty() ? Json(nullptr) : textToJson(state.holder)},
                        {"forced", force && !state.processes.empty()}});
    return;
  }
  std::string text = state.holder.empty() ? std::string("the damaged lock section was cleared")
                                          : "the update lock of " + displayText(state.holder) + " was broken";
  if (!state.processes.empty()) text += " while it still runs (pid " + pidList(state.processes) + ")";
  tool.print(text + "\n");
}

}  // namespace

void addLockCommands(CLI::App& app, Tool& tool) {
  CLI::App* lock = app.add_subcommand("lock", "show the update lock: its holder, its processes, its guard");
  lock->require_subcommand(0, 1);
  CLI::App* release = lock->add_subcommand("release", "give the update lock back");
  release->callback([&tool] {
    if (uint32_t code = ksnUP_FreeLock()) tool.fail("lock release", code);
  });
  auto force = std::make_shared<bool>(false);
  CLI::App* breakLock =
      lock->add_subcommand("break", "empty the lock of a holder that no longer runs");
  breakLock->add_flag("--force", *force, "break it even while the holder's program runs");
  breakLock->callback([&tool, force] { breakCommand(tool, *force); });
  lock->callback([&tool, release, breakLock] {
    if (release->parsed() || breakLock->parsed()) return;
    const LockState state = readLockState();
    if (tool.json)
      tool.printJson(lockStateToJson(state));
    else
      tool.print(lockStateText(state));
  });
}

}  // namespace ksnuptool
