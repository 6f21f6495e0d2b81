// The one handle table of the library: open update entries by handle.
#ifndef KSNUP_API_ENTRY_TABLE_H_
#define KSNUP_API_ENTRY_TABLE_H_

#include "ksnup/api/handle_table.h"
#include "ksnup/api/open_entry.h"

namespace ksnup {

// 100 slots (handles 1 to 99 before the first growth), growing by 500.
PiBbHandleManager<OpenEntry>& entryTable();

}  // namespace ksnup

#endif  // KSNUP_API_ENTRY_TABLE_H_
