// The status vocabulary of update entries, exported as data for the update
// program. Constructed before the library's load step runs, so every caller
// (including the load step and the entry table) can rely on them.
#include "ksnup/common/init_order.h"
#include "ksnup/update_entry.h"

const ConfigString inUseText KSNUP_STATIC_OBJECT("KSN_IN_USE");
const ConfigString notFoundText KSNUP_STATIC_OBJECT("KSN_NOT_FOUND");
const ConfigString deleteText KSNUP_STATIC_OBJECT("KSN_DELETE");
const ConfigString availableText KSNUP_STATIC_OBJECT("KSN_AVAILABLE");
const ConfigString neverUpdatedText KSNUP_STATIC_OBJECT("KSN_NEVER_UPDATED");
