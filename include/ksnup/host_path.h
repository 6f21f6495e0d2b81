// Where a Windows-form path lies on this host, for programs that do their
// own file work next to the library (the update program copies files with
// system calls of its own).
//
// The paths go through the same drive map as every other path of the
// library (README, "Drive map"): "C:\Kestrin\Help" lies below the folder of
// drives/c, "\\srv\share\x" below drives/unc/srv/share. A path that the map
// refuses ("..", ".", a component holding '/', a relative or drive-relative
// path) or whose drive is not mapped has no host path.
#ifndef KSNUP_HOST_PATH_H_
#define KSNUP_HOST_PATH_H_

#include <cstdint>
#include <string>

#include "ksnup/export.h"
#include "ksnup/find_data.h"

// 1 and the host path in *hostPath (no trailing '/', a drive root gives its
// folder) when the path maps; 0 and *hostPath empty otherwise.
KSNUP_API int32_t mapToHostPath(const char* windowsPath, std::string* hostPath);

// The FILETIME of a host time (seconds and nanoseconds since 1970), as the
// library's file searches give it: 100-ns ticks since 1601; earlier times
// give 0 and times past the last tick the last tick.
KSNUP_API FILETIME fileTimeFromHostTime(int64_t seconds, int64_t nanoseconds);

#endif  // KSNUP_HOST_PATH_H_
