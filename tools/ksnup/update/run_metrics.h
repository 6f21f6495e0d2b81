// The metrics file of update runs, in the Prometheus text format that a
// textfile collector reads: per entry, the last update run's end and result,
// the last successful run's end, the files and bytes it copied and the
// seconds it took. Names begin with ksnup_, each series has an `entry` label.
#ifndef KSNUP_TOOLS_UPDATE_RUN_METRICS_H_
#define KSNUP_TOOLS_UPDATE_RUN_METRICS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "update/run_history.h"

namespace update {

// The metrics of `entries` from the history (newest first); an entry with no
// update run in it is left out.
std::string metricsText(const std::vector<RunRecord>& history, const std::vector<int32_t>& entries);

// Writes the text beside `path` and renames it into place, so a collector
// never reads half a file.
Status writeMetricsFile(const std::string& path, const std::string& text);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_RUN_METRICS_H_
