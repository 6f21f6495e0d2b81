// Where the update library keeps and finds the current user's state: the
// configuration store, the update lock section, the message log, the trace,
// the message catalog and the drive map, each with what chose it (a variable
// or a default), as the library would use them now. Nothing is created or
// opened; the environment is read afresh on every call.
//
// For programs that show or check a set-up (`ksnup where`). C++ only.
#ifndef KSNUP_LOCATIONS_H_
#define KSNUP_LOCATIONS_H_

#include <string>

#include "ksnup/export.h"

namespace ksnup {

struct Location {
  // An absolute path. Empty for a trace that is off and for the built-in
  // message catalog.
  std::string path;
  // What chose the path: the variable that set it ("XDG_CONFIG_HOME",
  // "KSN_TRACE", ...) or "default" when none did (the text then says which
  // default, for example "default (~/.config)", "off" or "built in").
  std::string chosenBy;
};

struct Locations {
  Location store;           // the configuration store file (config.db)
  Location lockSection;     // the update lock section file (KSNUP_SharedDataLock)
  Location messageLog;      // the message log file (messages.log)
  Location trace;           // the trace file, or empty while tracing is off
  Location messageCatalog;  // the file of message texts, or empty for the built-in texts
  Location driveMap;        // the drive map folder (drives/)
};

KSNUP_API Locations currentLocations();

}  // namespace ksnup

#endif  // KSNUP_LOCATIONS_H_
