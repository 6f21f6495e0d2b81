// The lock holder and its running processes (see lock_state.h). A process
// whose /proc entry cannot be read (another user's, or one that just ended)
// is passed over.
#include "tools/ksnup/lock_state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/ksnup/text_table.h"
#include "tools/ksnup/tool_context.h"

namespace ksnuptool {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHolderPathLimit = 511;

bool isPid(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<HolderProcess> processesOfProgram(const std::string& programPath) {
  std::vector<HolderProcess> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!isPid(name) || name.size() > 9) continue;
    std::error_code linkError;
    std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
    if (linkError) continue;
    if (exe.size() > kHolderPathLimit) exe.resize(kHolderPathLimit);
    if (exe != programPath) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    found.push_back({std::stoi(name), arguments});
  }
  std::sort(found.begin(), found.end(),
            [](const HolderProcess& a, const HolderProcess& b) { return a.pid < b.pid; });
  return found;
}

LockState readLockState() {
  LockState state;
  state.holder = lockHolderName();
  if (!state.holder.empty()) state.processes = processesOfProgram(state.holder);
  return state;
}

Json lockStateToJson(const LockState& state) {
  Json processes = Json::array();
  for (const HolderProcess& p : state.processes)
    processes.push_back(Json{{"pid", p.pid}, {"commandLine", textToJson(p.commandLine)}});
  return Json{{"held", !state.holder.empty()},
              {"holder", state.holder.empty() ? Json(nullptr) : textToJson(state.holder)},
              {"processes", processes}};
}

std::string lockStateText(const LockState& state) {
  if (state.holder.empty()) return "the update lock is free\n";
  std::string text = "the update lock is held by " + displayText(state.holder) + "\n";
  if (state.processes.empty()) text += "no process of that program is running\n";
  for (const HolderProcess& p : state.processes)
    text += "  pid " + std::to_string(p.pid) + ": " + displayText(p.commandLine) + "\n";
  return text;
}

}  // namespace ksnuptool
