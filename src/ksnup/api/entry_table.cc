// The entry table, a static object of the library that lives from load to
// unload. Entries that callers left open die with it, once no call that is
// still running uses them.
#include "ksnup/api/entry_table.h"

#include "ksnup/common/init_order.h"

namespace ksnup {
namespace {

PiBbHandleManager<OpenEntry> theEntryTable KSNUP_STATIC_OBJECT(100, 500);

}  // namespace

PiBbHandleManager<OpenEntry>& entryTable() { return theEntryTable; }

}  // namespace ksnup
