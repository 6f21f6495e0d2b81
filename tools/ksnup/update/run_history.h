// The record of update runs on this workstation: one line per update or
// rollback of an entry, appended to runs.log in the state folder when the run
// ends, read back newest first by `ksnup log` and used for the metrics file's
// last-success times. The file is kept small: once it grows past
// kRunHistoryBytes its older half is dropped. A successful update is also
// written to the message log as one line.
#ifndef KSNUP_TOOLS_UPDATE_RUN_HISTORY_H_
#define KSNUP_TOOLS_UPDATE_RUN_HISTORY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "update/file_work.h"
#include "update/update_types.h"

namespace update {

inline constexpr std::size_t kRunHistoryBytes = 256 * 1024;
inline constexpr int32_t kMessageUpdated = 4320;  // %1 entry, %2 figures

struct RunRecord {
  int64_t time = 0;     // when the run ended, seconds since 1970 (UTC)
  int32_t entry = 0;
  std::string kind;     // "update" or "rollback"
  std::string result;   // outcomeName of the run
  uint64_t filesCopied = 0;   // rollback: files restored
  uint64_t filesDeleted = 0;  // rollback: files removed
  uint64_t bytes = 0;
  double seconds = 0;
  std::string message;  // why it failed; empty on success
};

// The record of a run that ended at `time`.
RunRecord recordOf(const Report& report, const char* kind, int64_t time);

// Appends the record (and logs a successful update).
Status recordRun(const RunRecord& record);

// The runs kept, newest first, or why the file could not be read (a missing
// file is no failure: no run yet).
Result<std::vector<RunRecord>> readRunHistory();

// The host path of the history file; empty when the state folder is unknown.
std::string runHistoryPath();

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_RUN_HISTORY_H_
