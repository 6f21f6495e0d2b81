// What the update commands do once their runs are over, shared by update and
// rollback: one line per failed entry on standard error, each run kept in
// the history of runs, and the metrics file when one is asked for.
#ifndef KSNUP_TOOLS_KSNUP_RUN_COMMANDS_H_
#define KSNUP_TOOLS_KSNUP_RUN_COMMANDS_H_

#include <string>
#include <vector>

#include "tool_context.h"
#include "update/update_types.h"

namespace ksnuptool {

// `kind` is "update" or "rollback"; `byNumber` says the entry was named, so a
// held one was refused rather than left alone; `metricsPath` is empty when
// no metrics file is asked for.
void finishRuns(const Tool& tool, const std::vector<update::Report>& reports, const char* kind,
                bool byNumber, const std::string& metricsPath);

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_RUN_COMMANDS_H_
