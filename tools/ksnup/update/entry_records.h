// What a deleted entry leaves behind in the state folder and beside its
// target: the record of its last update, the backup folder that record
// names, and the record of placed files. Deleting an entry takes them away,
// so that they neither fill the disk for good nor wait for a new entry that
// takes the number (which would not inherit them anyway, as every record
// names the identity and target it belongs to).
#ifndef KSNUP_TOOLS_UPDATE_ENTRY_RECORDS_H_
#define KSNUP_TOOLS_UPDATE_ENTRY_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "update/file_work.h"

namespace update {

// Removes the records of entry number `entry` and the backup folder of its
// last update when that update was of `identity` and `targetWindows` (the
// entry's, as the store held them before the deletion). The caller has made
// sure no journal of the entry is unfinished. `removed` gets what was
// removed, in words.
Status removeEntryRecords(int32_t entry, const std::string& identity, const std::string& targetWindows,
                          std::vector<std::string>* removed);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_ENTRY_RECORDS_H_
