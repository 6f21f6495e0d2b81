// Reporting a failed run.
#include "update/run_messages.h"

#include "ksnup/engine.h"

namespace update {

// Puts one reason text into both the caller's report and the message log, then returns the changed
// copy.
Report failed(Report report, int32_t messageNumber, const std::string& why,
              Outcome outcome) {
  report.outcome = outcome;
  report.message = why;
  logMessageWithTwoInserts(messageNumber, std::to_string(report.entry).c_str(), why.c_str());
  return report;
}

}  // namespace update
