// The entry table, a static object of the library that lives from load to
// unload. Entries that callers left open are not destroyed with it.
#include "ksnup/api/entry_table.h"

#include "ksnup/core/init_order.h"

namespace ksnup {
namespace {

PiBbHandleManager<PiUpEntry> theEntryTable KSNUP_STATIC_OBJECT(100, 500);

}  // namespace

PiBbHandleManager<PiUpEntry>& entryTable() { return theEntryTable; }

}  // namespace ksnup
