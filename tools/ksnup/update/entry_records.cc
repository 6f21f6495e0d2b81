// Removing what a deleted entry's updates kept (see entry_records.h).
#include "update/entry_records.h"

#include "update/file_work.h"
#include "update/journal.h"
#include "update/placed_files.h"

namespace update {

Status removeEntryRecords(int32_t entry, const std::string& identity, const std::string& targetWindows,
                          std::vector<std::string>* removed) {
  const JournalPaths paths = journalPaths();
  if (paths.folder.empty() || !stateOfPath(paths.folder).isFolder) return Done{};
  const std::string lastRecord = paths.last(entry);
  if (ksnfs::Result<std::string> text = readRecord(lastRecord)) {
    std::optional<Journal> last = decodeJournal(*text);
    // The backup folder goes only when the record is this entry's and names
    // a folder of the shape an update makes: the record is ours, but a
    // folder it did not make is never a thing to remove.
    if (last && last->belongsTo(identity, targetWindows) && !last->backupFolder.empty() &&
        baseNameOf(last->backupFolder).find(".ksnup-backup-") != std::string::npos) {
      if (stateOfPath(last->backupFolder).exists) {
        if (int e = errorOf(removeFolderTree(last->backupFolder))) {
          return callFailure(Problem::kWriteFailed, "cannot remove the backup folder", last->backupFolder, e);
        }
        removed->push_back("the backup folder " + last->backupFolder);
      }
    }
  }
  for (const std::string& record : {lastRecord, placedRecordPath(paths, entry),
                                    nextPlacedRecordPath(paths, entry),
                                    earlierPlacedRecordPath(paths, entry)}) {
    if (!stateOfPath(record).exists) continue;
    if (int e = errorOf(removeFile(record))) return callFailure(Problem::kWriteFailed, "cannot remove the record", record, e);
    removed->push_back("the record " + record);
  }
  return Done{};
}

}  // namespace update
