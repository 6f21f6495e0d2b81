// currentLocations: the paths of the host layer and the core services put
// side by side with the variable or default that chose each one.
//
// Each path comes from the one function that decides it (the lock section's
// from SectionFile::defaultPath), never from a copy of its rule here; what
// chose it is then told by which variable's folder the path lies in.
#include "ksnup/locations.h"

#include <cstdlib>
#include <cstring>

#include "host/paths.h"
#include "host/section_file.h"
#include "host/windows_path.h"

namespace ksnup {
namespace {

// A variable as the XDG rules take it: only an absolute path counts.
const char* absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] == '/') ? value : nullptr;
}

bool startsWithFolder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// What chose a path below one of the XDG folders.
std::string xdgChooser(const std::string& path, const char* variable, const char* fallback) {
  if (const char* base = absoluteVariable(variable); base != nullptr && startsWithFolder(path, base))
    return variable;
  return std::string("default (") + fallback + ")";
}

std::string lockSectionChooser(const std::string& path) {
  for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    if (const char* base = absoluteVariable(variable); base != nullptr && startsWithFolder(path, base))
      return variable;
  if (startsWithFolder(path, host::configFolder())) return "default (~/.config, beside the store)";
  return "default";
}

Location traceLocation() {
  const char* value = std::getenv("KSN_TRACE");
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0)
    return {"", "default (off: KSN_TRACE unset, empty or 0)"};
  if (std::strcmp(value, "1") == 0) {
    std::string path = host::stateFolder() + "/trace.log";
    return {path, "KSN_TRACE=1 and " + xdgChooser(path, "XDG_STATE_HOME", "~/.local/state")};
  }
  return {value, "KSN_TRACE"};
}

Location catalogLocation() {
  const char* value = std::getenv("KSN_MESSAGE_CATALOG");
  if (value == nullptr || value[0] == '\0') return {"", "default (built in)"};
  return {value, "KSN_MESSAGE_CATALOG"};
}

}  // namespace

Locations currentLocations() {
  Locations where;
  where.store.path = host::configFolder() + "/config.db";
  where.store.chosenBy = xdgChooser(where.store.path, "XDG_CONFIG_HOME", "~/.config");
  where.lockSection.path = host::SectionFile::defaultPath();
  where.lockSection.chosenBy = lockSectionChooser(where.lockSection.path);
  where.messageLog.path = host::stateFolder() + "/messages.log";
  where.messageLog.chosenBy = xdgChooser(where.messageLog.path, "XDG_STATE_HOME", "~/.local/state");
  where.trace = traceLocation();
  where.messageCatalog = catalogLocation();
  where.driveMap.path = host::driveMapFolder();
  where.driveMap.chosenBy = xdgChooser(where.driveMap.path, "XDG_CONFIG_HOME", "~/.config");
  return where;
}

}  // namespace ksnup
