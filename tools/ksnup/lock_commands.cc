// The lock commands of the ksnup tool: `lock` shows who holds the update
// lock, `lock release` gives it back (only a program of the holder's path can).
#include "ksnup/ksnup.h"
#include "tools/ksnup/commands.h"
#include "tools/ksnup/lock_state.h"

namespace ksnuptool {

void addLockCommands(CLI::App& app, Tool& tool) {
  CLI::App* lock = app.add_subcommand("lock", "show the holder of the update lock and its processes");
  lock->require_subcommand(0, 1);
  CLI::App* release = lock->add_subcommand("release", "give the update lock back");
  release->callback([&tool] {
    if (uint32_t code = ksnUP_FreeLock()) tool.fail("lock release", code);
  });
  lock->callback([&tool, release] {
    if (release->parsed()) return;
    const LockState state = readLockState();
    if (tool.json)
      tool.printJson(lockStateToJson(state));
    else
      tool.print(lockStateText(state));
  });
}

}  // namespace ksnuptool
