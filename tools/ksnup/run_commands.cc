// The end of update and rollback runs (run_commands.h) and `ksnup log`, which
// shows the runs kept in the state folder, newest first.
#include "run_commands.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "commands.h"
#include "text_json.h"
#include "text_table.h"
#include "manifest/manifest_document.h"
#include "update/plan.h"
#include "update/run_history.h"
#include "update/run_metrics.h"

namespace ksnuptool {
namespace {

// Ends update and rollback runs and prints the history they leave. finishRuns takes each report in
// turn, prints a line if isFailure says so, and records the run whether it failed or not. Only
// after that loop does it read the history back for the metrics file, so the runs just recorded
// can count. runLog reads the same history and filters it for JSON or a table. Failed, Vetoed and
// LockHeld are failures in every case, Held only with byNumber.
bool isFailure(const update::Report& r, bool byNumber) {
  switch (r.outcome) {
    case update::Outcome::Failed:
    case update::Outcome::Vetoed:
    case update::Outcome::LockHeld: return true;
    case update::Outcome::Held: return byNumber;
    default: return false;
  }
}

// A report whose entry is 0 or less starts with "update" instead of an entry number. The advice
// about a held entry appears only when the report has no message of its own.
std::string failureLine(const update::Report& r) {
  std::string line = r.entry > 0 ? "entry " + std::to_string(r.entry) : std::string("update");
  line += ": " + std::string(update::outcomeName(r.outcome));
  if (!r.message.empty()) line += ": " + displayText(r.message);
  else if (r.outcome == update::Outcome::Held) line += ": unhold it, or update it with --force";
  return line;
}

Json recordToJson(const update::RunRecord& r) {
  Json document = {{"time", ksnmanifest::utcText(r.time)}, {"entry", r.entry},
                   {"kind", r.kind},                 {"result", r.result},
                   {"filesCopied", r.filesCopied},   {"filesDeleted", r.filesDeleted},
                   {"bytes", r.bytes},               {"seconds", r.seconds}};
  // The member is left out when there is no message, so readers of the JSON must not count on it.
  if (!r.message.empty()) document["message"] = textToJson(r.message);
  return document;
}

void runLog(Tool& tool, const std::string& number, const std::string& limit) {
  const ksnfs::Result<std::vector<update::RunRecord>> read = update::readRunHistory();
  if (!read) tool.failWith("log: " + displayText(read.failure().message()));
  const std::vector<update::RunRecord>& history = *read;
  // 0 stands for no filter, as entry numbers start at 1.
  uint32_t entry = 0;
  if (!number.empty()) parseEntryNumber(number, &entry);
  std::size_t most = SIZE_MAX;
  // The check on --last lets through one to six digits only, so stoul neither throws nor overflows
  // here.
  if (!limit.empty()) most = std::stoul(limit);
  // Points into `history`, which must stay alive and unchanged until the output is done.
  std::vector<const update::RunRecord*> shown;
  for (const update::RunRecord& r : history) {
    // Only matching runs count towards the limit: entry 12 with --last 5 gives the first five runs
    // of entry 12, not those among the first five of all. Testing before the push makes --last 0
    // show none.
    if (shown.size() >= most) break;
    if (entry == 0 || r.entry == static_cast<int32_t>(entry)) shown.push_back(&r);
  }
  if (tool.json) {
    Json runs = Json::array();
    for (const update::RunRecord* r : shown) runs.push_back(recordToJson(*r));
    tool.printJson({{"runs", runs}});
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const update::RunRecord* r : shown) {
    char seconds[32];
    // Two decimals for people, so 3.14159 shows as 3.14; the JSON form keeps the full value.
    std::snprintf(seconds, sizeof seconds, "%.2f", r->seconds);
    rows.push_back({ksnmanifest::utcText(r->time), std::to_string(r->entry), r->kind, r->result,
                    std::to_string(r->filesCopied), std::to_string(r->filesDeleted),
                    std::to_string(r->bytes), seconds, displayText(r->message)});
  }
  if (rows.empty()) {
    tool.print("no runs yet\n");
    return;
  }
  tool.print(renderTable({"TIME", "ENTRY", "KIND", "RESULT", "COPIED", "DELETED", "BYTES", "SECONDS", "MESSAGE"},
                         rows));
}

}  // namespace

void finishRuns(const Tool& tool, const std::vector<update::Report>& reports, const char* kind,
                bool byNumber, const std::string& metricsPath) {
  // Taken once, so all runs of one call carry the same time.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const update::Report& r : reports) {
    if (isFailure(r, byNumber)) tool.reportFailure(failureLine(r));
    // A run that cannot be recorded is reported, and the loop goes on with the remaining reports.
    if (ksnfs::Status kept = update::recordRun(update::recordOf(r, kind, now)); !kept) {
      tool.reportFailure("the run of entry " + std::to_string(r.entry) +
                         " could not be kept in the history: " + displayText(kept.failure().message()));
    }
  }
  if (metricsPath.empty()) return;
  const ksnfs::Result<std::vector<update::RunRecord>> history = update::readRunHistory();
  if (!history) tool.failWith("metrics: " + displayText(history.failure().message()));
  const ksnfs::Status written = update::writeMetricsFile(metricsPath, update::metricsText(*history, update::entriesInUse()));
  if (!written) tool.failWith("metrics: " + displayText(written.failure().message()));
}

void addLogCommands(CLI::App& app, Tool& tool) {
  auto number = std::make_shared<std::string>();
  auto limit = std::make_shared<std::string>();
  CLI::App* log = app.add_subcommand("log", "show the update and rollback runs kept on this workstation, newest first");
  log->add_option("N", *number, "only the runs of entry N (1 to 99)")->type_name("")->check(entryNumberCheck());
  log->add_option("--last", *limit, "at most COUNT runs")
      ->type_name("COUNT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Allowing digits only also shuts out a minus sign, which stoul would accept and wrap
            // to a huge count. An empty string returned from a CLI11 validator means the text is
            // accepted.
            if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
              return "'" + text + "' is not a count (0 to 999999)";
            return {};
          },
          "", "count"));
  log->callback([&tool, number, limit] { runLog(tool, *number, *limit); });
}

}  // namespace ksnuptool
