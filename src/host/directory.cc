// _mkdir on the host: one mkdir through the drive map.
#include "host/directory.h"

#include <sys/stat.h>

#include <optional>

#include "host/system_calls.h"
#include "host/windows_path.h"

namespace host {

bool createDirectory(std::string_view windowsPath) {
  std::optional<MappedPath> mapped = mapWindowsPath(windowsPath);
  if (!mapped || mapped->isRoot()) return false;
  // 0777 less the umask, as _mkdir leaves the rights to the system.
  return systemCalls().mkdir(mapped->hostPath().c_str(), 0777) == 0;
}

}  // namespace host
