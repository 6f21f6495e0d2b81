// The update commands of the ksnup tool: `check N` plans, `update N|--all`
// runs the update engine (tools/ksnup/update/), `rollback N` undoes the last
// update of an entry, `verify N` hashes its target again. This file only renders: the plan and the reports as
// tables for people or JSON with --json, a progress bar on standard error
// when that is a terminal, and the exit status of the outcome. With --wait,
// an update that meets the update lock held by another program (or another
// update run) tries again until the lock is free or the time is up, so a
// timer's run and a person's do not trip over each other.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "commands.h"
#include "run_commands.h"
#include "text_json.h"
#include "text_table.h"
#include "update/plan.h"
#include "manifest/manifest_document.h"
#include "update/target_check.h"
#include "update/updater.h"

namespace ksnuptool {
namespace {

// Connects the command line to the update engine. addUpdateCommands binds the options of four
// subcommands to one shared UpdateArguments; CLI11 fills and checks it while parsing, then the
// chosen subcommand's callback passes its values to runCheck, runUpdates, runRollback or
// runVerify. These call the engine, hand the plan, report or target check to a ToJson or Text
// function, and leave with a status through failWith or a thrown CommandExit. Real runs print
// their reports and call finishRuns before they throw, so an update that fails still shows what it
// did. The number and the wait time travel as strings and are converted again at use, which relies
// on the checks made during parsing.
struct UpdateArguments {
  std::string number;
  bool all = false;
  bool dryRun = false;
  bool force = false;
  bool keep = false;
  bool repair = false;  // put back what the record of placed files says is damaged
  std::string wait;  // seconds, when given
  std::string metrics;    // --metrics FILE: the metrics file to write after the run
  std::string metricsDir;  // --metrics-dir DIR: DIR/ksnup.prom, none when empty
  bool exitCode = false;  // check --exit-code: status 7 when something would change
  unsigned workers = 0;   // --workers COUNT (or KSNUP_WORKERS); 0 picks from the machine
};

// The longest --wait: a day.
constexpr uint32_t kMaxWaitSeconds = 86400;
// How often a waiting run looks at the lock again.
constexpr std::chrono::milliseconds kLockPoll{200};

// Digits only, no sign, at most kMaxWaitSeconds.
bool parseSeconds(const std::string& text, uint32_t* seconds) {
  // At most six digits keep the value at or below 999999, so the loop cannot overflow a uint32_t.
  // Leading zeros count towards the six: "000060" gives 60, while "0000060" is refused.
  if (text.empty() || text.size() > 6) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Six digits still allow more than a day, so 86400 passes and 86401 fails here. The output is
  // written only after this test, so a caller's initial value survives a refused text.
  if (value > kMaxWaitSeconds) return false;
  *seconds = value;
  return true;
}

// CLI11 takes an empty string from a validator as acceptance and any other string as the error to
// show. The parsed seconds are dropped here; runUpdates parses the same text again.
CLI::Validator secondsCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t seconds = 0;
        if (parseSeconds(text, &seconds)) return {};
        return "'" + text + "' is not a number of seconds (0 to " + std::to_string(kMaxWaitSeconds) + ")";
      },
      "", "seconds");
}

// Runs `run` again while it meets a held lock, until `deadline`.
template <typename Run>
update::Report untilLockFree(Run run, std::chrono::steady_clock::time_point deadline,
                             uint32_t waitSeconds) {
  // The deadline is looked at only after a try, so `run` is called at least once even when the
  // deadline has already passed. A wait of 0 therefore means one try and no sleep.
  for (;;) {
    update::Report report = run();
    // Only a held lock is worth another try. Any other outcome, a failure included, goes back to
    // the caller at once, so an update that failed is not repeated.
    if (report.outcome != update::Outcome::LockHeld) return report;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The note gives the wait that was asked for, not the time measured, and is left out when no
      // wait was asked for.
      if (waitSeconds > 0) report.message += " (waited " + std::to_string(waitSeconds) + " s)";
      return report;
    }
    // The sleep is cut to the time left: with 50 ms to go it asks for 50 ms rather than 200, and
    // then one last try follows close to the deadline.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockPoll, deadline - now));
  }
}

// Gives no sign of a bad number, so it is meant for texts that entryNumberCheck accepted during
// parsing. Every N option in addUpdateCommands carries that check.
uint32_t numberOf(const std::string& text) {
  uint32_t number = 0;
  parseEntryNumber(text, &number);
  return number;
}

Json listToJson(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& name : names) list.push_back(textToJson(name));
  return list;
}

// "2027-01-23T14:05:00Z": the one form of a time the tool shows.
using ksnmanifest::utcText;

// `required` and `verified` are independent, so the two groups of keys below can appear together,
// alone or not at all. What was read from a signature appears only when it verified; what the
// entry demands appears only when a signature is required. A reader of the JSON must test the two
// flags before it looks for the other keys.
Json signatureToJson(const update::SourceSignature& s) {
  Json document = {{"required", s.required}, {"verified", s.verified}};
  if (s.verified) {
    document["keyId"] = s.keyId;
    document["sequence"] = s.sequence;
    document["expires"] = s.expires;
    document["name"] = s.name.empty() ? Json(nullptr) : Json(s.name);
    document["signers"] = s.signers;
    // A made time of 0 stands for no timestamp, and the key is then left out rather than shown as
    // 0. signatureText uses the same test.
    if (s.timestampMade != 0) document["timestamp"] = {{"made", s.timestampMade}, {"expires", s.timestampExpires}};
  }
  if (s.required) {
    document["signedName"] = s.signedName.empty() ? Json(nullptr) : Json(s.signedName);
    document["signaturesRequired"] = s.signaturesRequired;
    document["freshnessHours"] = s.freshnessHours;
  }
  if (s.required) document["lastAppliedSequence"] = s.lastApplied;
  if (!s.problem.empty()) document["problem"] = s.problem;
  return document;
}

// The three cases are tested in order, so a signature that verified is still shown as "not
// required" when the entry does not ask for one; only the JSON form shows its details then. With
// signers "a" and "b" and sequence 5 the text reads "signed by keys a, b, sequence 5, expires
// ...".
std::string signatureText(const update::SourceSignature& s) {
  if (!s.required) return "not required";
  if (!s.verified) return "required, refused (" + s.problem + ")";
  std::string signers;
  for (const std::string& id : s.signers) signers += (signers.empty() ? "" : ", ") + id;
  // The plural follows the number of signers. With an empty list the text falls back to the single
  // keyId, and the singular "key " fits that too.
  std::string text = "signed by key" + std::string(s.signers.size() > 1 ? "s " : " ") +
                     (signers.empty() ? s.keyId : signers) + ", sequence " + std::to_string(s.sequence) +
                     ", expires " + utcText(s.expires);
  if (!s.name.empty()) text = "\"" + s.name + "\" " + text;
  if (s.timestampMade != 0) text += ", timestamp of " + utcText(s.timestampMade);
  return text;
}

// The lists are built first and then placed in one document whose keys are present for every plan,
// with empty arrays where there is nothing to list. Only "refusal" is conditional.
Json planToJson(const update::Plan& plan) {
  Json copies = Json::array();
  for (const update::FileCopy& copy : plan.copies) {
    copies.push_back({{"file", textToJson(copy.relative)},
                      {"reason", update::copyReasonName(copy.reason)},
                      {"size", copy.size},
                      {"replaces", copy.replaces}});
  }
  Json deletions = Json::array();
  for (const update::FileDeletion& gone : plan.deletions) {
    deletions.push_back({{"file", textToJson(gone.relative)},
                         {"reason", update::deletionReasonName(gone.reason)},
                         {"size", gone.size}});
  }
  Json unknown = Json::array();
  for (const update::UnknownRecord& u : plan.unknownRecords) {
    unknown.push_back({{"list", textToJson(u.list)}, {"line", u.line}, {"text", textToJson(u.text)}});
  }
  Json document = {
      {"entry", plan.entry},
      {"source", textToJson(plan.source.windows)},
      {"target", textToJson(plan.target.windows)},
      {"level", update::levelOutcomeName(plan.level)},
      {"levelResult", plan.levelResult},
      {"forced", plan.forced},
      {"signature", signatureToJson(plan.signature)},
      {"nothingToDo", plan.nothingToDo()},
      {"copy", copies},
      {"delete", deletions},
      {"newFolders", listToJson(plan.newFolders)},
      {"skipped", listToJson(plan.skipped)},
      {"warnings", listToJson(plan.warnings)},
      {"netByteTotal", plan.netByteTotal},
      {"fullByteTotal", plan.fullByteTotal},
      {"bytesToCopy", plan.bytesToCopy},
      {"spaceNeeded", plan.spaceNeeded},
      {"spaceFree", plan.spaceFree},
      {"journalPending", plan.journalPending},
      {"held", plan.held},
      {"repair", plan.repair},
      {"unknownRecords", unknown},
  };
  // The key exists only for a refused plan, so its presence alone tells a script that the update
  // would not run.
  if (plan.refused()) document["refusal"] = textToJson(plan.refusal);
  return document;
}

// "1 file", "2 files": counts in the plan read as a person would write them.
std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Builds two blocks: the named fields, and below them a table with one row for each file or record
// concerned. The table is left out when no row was made, so a plan with nothing to list ends after
// its fields.
std::string planText(const update::Plan& plan) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"entry", std::to_string(plan.entry)},
      {"source", plan.source.windows},
      {"target", plan.target.windows},
      {"level", update::levelOutcomeName(plan.level)},
      {"signature", signatureText(plan.signature)},
      {"copy", count(plan.copies.size(), "file", "files") + ", " +
                   count(plan.bytesToCopy, "byte", "bytes")},
      {"delete", count(plan.deletions.size(), "file", "files")},
      {"byte totals", "net " + std::to_string(plan.netByteTotal) + ", full " +
                          std::to_string(plan.fullByteTotal)},
      {"space", std::to_string(plan.spaceNeeded) + " bytes needed, " +
                    std::to_string(plan.spaceFree) + " free"},
  };
  if (plan.journalPending) fields.push_back({"note", "an interrupted run is finished first"});
  if (plan.held) fields.push_back({"held", "yes: update --all and the timer leave it alone"});
  for (const std::string& warning : plan.warnings) fields.push_back({"warning", warning});
  // A refusal wins over "nothing to do": a refused plan may have empty lists as well, and calling
  // that nothing to do would hide why it cannot run. A plan with work ahead gets neither line.
  if (plan.refused()) fields.push_back({"refused", plan.refusal});
  else if (plan.nothingToDo()) fields.push_back({"result", "nothing to do"});
  std::string text = renderFields(fields);
  std::vector<std::vector<std::string>> rows;
  for (const update::FileCopy& copy : plan.copies) {
    rows.push_back({"copy", update::copyReasonName(copy.reason), copy.relative});
  }
  for (const update::FileDeletion& gone : plan.deletions) {
    // The table uses its own short words here, while planToJson uses deletionReasonName. A new
    // DeletionReason would be shown as "listed" until this choice is extended.
    rows.push_back({"delete", gone.reason == update::DeletionReason::Dropped ? "dropped" : "listed",
                    gone.relative});
  }
  for (const update::UnknownRecord& u : plan.unknownRecords) {
    rows.push_back({"ignore", "unknown record",
                    u.list + ", line " + std::to_string(u.line) + ": " + u.text});
  }
  for (const std::string& skipped : plan.skipped) rows.push_back({"skip", "", skipped});
  if (!rows.empty()) text += "\n" + renderTable({"ACTION", "REASON", "FILE"}, rows);
  return text;
}

// The file lists are always present, even when empty, whatever the outcome was. "message" appears
// only when the engine gave one.
Json reportToJson(const update::Report& report) {
  Json document = {
      {"entry", report.entry},
      {"outcome", update::outcomeName(report.outcome)},
      {"copied", listToJson(report.copied)},
      {"deleted", listToJson(report.deleted)},
      {"restored", listToJson(report.restored)},
      {"removed", listToJson(report.removed)},
      {"replacedWhileOpen", listToJson(report.replacedWhileOpen)},
      {"finishedJournals", listToJson(report.finishedJournals)},
      {"bytesCopied", report.bytesCopied},
      {"seconds", report.seconds},
      {"backupFolder", textToJson(report.backupFolder)},
  };
  if (!report.message.empty()) document["message"] = textToJson(report.message);
  return document;
}

std::string reportText(const update::Report& report) {
  std::string line = "entry " + std::to_string(report.entry) + ": " +
                     update::outcomeName(report.outcome);
  if (report.outcome == update::Outcome::Updated) {
    char figures[160];
    // snprintf never writes past the buffer; figures too long for it would be cut off, not overrun
    // it. Counts and bytes are given only for an update that changed the target; a rollback has
    // its own wording below, and other outcomes show just their name and message.
    std::snprintf(figures, sizeof figures, ", %zu copied, %zu deleted, %" PRIu64 " bytes in %.2f s",
                  report.copied.size(), report.deleted.size(), report.bytesCopied, report.seconds);
    line += figures;
  } else if (report.outcome == update::Outcome::RolledBack) {
    line += ", " + std::to_string(report.restored.size()) + " restored, " +
            std::to_string(report.removed.size()) + " removed";
  }
  if (!report.message.empty()) line += ": " + displayText(report.message);
  std::string text = line + "\n";
  // Journals that this run finished on behalf of earlier ones are listed as "first:", since the
  // engine deals with them before it plans its own work.
  for (const std::string& done : report.finishedJournals) text += "  first: " + displayText(done) + "\n";
  for (const std::string& f : report.replacedWhileOpen) {
    text += "  replaced while open elsewhere: " + displayText(f) + "\n";
  }
  return text;
}

// A progress bar on standard error: files and bytes done of the total, rate.
class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown) {}
  // Drawing leaves the cursor on the bar's line, so the destructor ends that line. It does so only
  // if something was drawn; a run without progress calls leaves no blank line behind.
  ~ProgressBar() {
    if (drawn_) std::fputs("\n", stderr);
  }
  // The callback holds `this`, so a copied bar would have its own drawn_ flag that the callback
  // never sets.
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // An empty function means no progress is reported. Otherwise the function points back at this
  // object, so the bar must outlive every run that uses it; runUpdates declares it ahead of the
  // options for that reason.
  std::function<void(const update::Progress&)> callback() {
    if (!shown_) return nullptr;
    return [this](const update::Progress& p) { draw(p); };
  }

 private:
  void draw(const update::Progress& p) {
    constexpr int kWidth = 30;
    // Bytes measure the work best, but a run may have only empty files to copy, so the share falls
    // back to files, and to a full bar when both totals are 0. The tests also keep the division
    // away from zero. With 3 of 4 MiB done the share is 0.75, and 0.75 * 30 is cut to 22 marks.
    const double share = p.bytesTotal > 0 ? static_cast<double>(p.bytesDone) / p.bytesTotal
                         : p.filesTotal > 0 ? static_cast<double>(p.filesDone) / p.filesTotal
                                            : 1.0;
    const int filled = static_cast<int>(share * kWidth);
    const double mib = 1024.0 * 1024.0;
    const double rate = p.seconds > 0 ? p.bytesDone / mib / p.seconds : 0;
    // The precision takes the first `filled` marks of the string and the width pads them to 30, so
    // the closing bracket stays in place. The carriage return redraws over the previous bar, and
    // the flush shows it at once although no newline ends it.
    std::fprintf(stderr, "\r[%-*.*s] %" PRIu64 "/%" PRIu64 " files, %.1f/%.1f MiB, %.1f MiB/s ",
                 kWidth, filled, "##############################", p.filesDone, p.filesTotal,
                 p.bytesDone / mib, p.bytesTotal / mib, rate);
    std::fflush(stderr);
    drawn_ = true;
  }
  bool shown_;
  bool drawn_ = false;
};

// Reduces many reports to one status by rank: a held lock first, then a failure, then a veto. A
// held lock returns at once, even when an earlier entry failed. For example, outcomes Vetoed,
// Failed and Updated give kExitEntriesFailed. Outcomes not named here, Held among them, count as
// success, which is why runUpdates looks at Held itself.
int statusOfReports(const std::vector<update::Report>& reports) {
  bool failed = false;
  bool vetoed = false;
  for (const update::Report& r : reports) {
    if (r.outcome == update::Outcome::LockHeld) return kExitLocked;
    failed = failed || r.outcome == update::Outcome::Failed;
    vetoed = vetoed || r.outcome == update::Outcome::Vetoed;
  }
  if (failed) return kExitEntriesFailed;
  if (vetoed) return kExitVetoed;
  return kExitSuccess;
}

// The plan is printed before its refusal becomes the command's failure, so the reader gets both.
// The would-change status comes last and only on request, so a refused plan is reported as a
// failure and not as pending work.
void runCheck(Tool& tool, uint32_t number, bool force, bool repair = false, bool exitCode = false) {
  const update::Plan plan = update::check(static_cast<int32_t>(number), force, repair);
  if (tool.json) tool.printJson(planToJson(plan));
  else tool.print(planText(plan));
  if (plan.refused()) tool.failWith("entry " + std::to_string(number) + ": " + displayText(plan.refusal));
  if (exitCode && !plan.nothingToDo()) throw CommandExit{kExitWouldChange};
}

void runUpdates(Tool& tool, const UpdateArguments& args) {
  if (args.dryRun) {
    if (args.all) {
      Json plans = Json::array();
      for (int32_t n : update::entriesInUse()) {
        const update::Plan plan = update::check(n, args.force, args.repair);
        // A refused entry is reported and the loop goes on, so the remaining entries are still
        // planned. The single-entry path below goes through runCheck instead, which fails the
        // command. In both, the wait, workers and metrics options have no effect.
        if (plan.refused()) tool.reportFailure("entry " + std::to_string(n) + ": " + displayText(plan.refusal));
        if (tool.json) plans.push_back(planToJson(plan));
        else tool.print(planText(plan) + "\n");
      }
      if (tool.json) tool.printJson(plans);
      return;
    }
    runCheck(tool, numberOf(args.number), args.force, args.repair);
    return;
  }
  // The bar is kept out of JSON runs and out of redirected error output, where the carriage
  // returns would fill a log with redrawn lines.
  ProgressBar bar(!tool.json && isatty(STDERR_FILENO));
  update::RunOptions options;
  options.force = args.force;
  options.keepOnCallbackFailure = args.keep;
  options.repair = args.repair;
  // A held entry runs only when named by its number and forced.
  options.evenIfHeld = args.force && !args.all;
  options.progress = bar.callback();
  options.workers = args.workers;
  uint32_t waitSeconds = 0;
  if (!args.wait.empty()) parseSeconds(args.wait, &waitSeconds);
  // One deadline is set for the whole command, before the first run. With --all --wait 60, two
  // entries that met a held lock share the 60 seconds; the second does not get a fresh minute. A
  // steady clock keeps the wait right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  std::vector<update::Report> reports;
  if (args.all) {
    reports = update::runAll(options);
    // Each entry takes the lock by itself, so one that met it held goes again.
    for (update::Report& report : reports) {
      // Only entries that met the lock are run again, and the new report takes the old one's
      // place, so the order and number of reports stay the same. Because untilLockFree always
      // tries once, such an entry gets a second try even without --wait.
      if (report.outcome != update::Outcome::LockHeld) continue;
      const int32_t entry = report.entry;
      report = untilLockFree([&] { return update::runUpdate(entry, options); }, deadline,
                             waitSeconds);
    }
  } else {
    const auto entry = static_cast<int32_t>(numberOf(args.number));
    reports.push_back(
        untilLockFree([&] { return update::runUpdate(entry, options); }, deadline, waitSeconds));
  }
  if (tool.json) {
    Json list = Json::array();
    for (const update::Report& r : reports) list.push_back(reportToJson(r));
    tool.printJson({{"entries", list}});
  } else {
    for (const update::Report& r : reports) tool.print(reportText(r));
  }
  // A file named by --metrics comes first, then the folder. When both are empty the path is empty
  // too, which is how the timer's unset folder turns metrics off.
  const std::string metrics =
      !args.metrics.empty() ? args.metrics : args.metricsDir.empty() ? "" : args.metricsDir + "/ksnup.prom";
  // Has to come before the throws below, or failed and locked runs would skip it.
  finishRuns(tool, reports, "update", !args.all, metrics);
  if (int status = statusOfReports(reports); status != kExitSuccess) throw CommandExit{status};
  // An entry named by its number that is held was refused, not done.
  if (!args.all && !reports.empty() && reports.front().outcome == update::Outcome::Held) {
    throw CommandExit{kExitFailed};
  }
}

// Runs with default options: no progress bar and no waiting, so a held lock ends the command after
// one try. The lock is tested ahead of the general failure to keep its own exit status, which lets
// a script tell "try again later" from a rollback that went wrong.
void runRollback(Tool& tool, uint32_t number) {
  const update::Report report = update::rollback(static_cast<int32_t>(number), {});
  if (tool.json) tool.printJson(reportToJson(report));
  else tool.print(reportText(report));
  finishRuns(tool, {report}, "rollback", true, "");
  if (report.outcome == update::Outcome::LockHeld) throw CommandExit{kExitLocked};
  if (!report.succeeded()) throw CommandExit{kExitFailed};
}

// "matches" and "repair" both follow from the list of differences, so they cannot contradict it:
// an empty list gives true and null, any other gives false and the command that puts the files
// back.
Json targetCheckToJson(const update::TargetCheck& check) {
  Json differences = Json::array();
  for (const update::TargetDifference& d : check.differences) {
    differences.push_back({{"file", textToJson(d.relative)}, {"kind", d.kind}, {"detail", textToJson(d.detail)}});
  }
  return {{"entry", check.entry},
          {"target", textToJson(check.targetWindows)},
          {"filesChecked", check.filesChecked},
          {"matches", check.differences.empty()},
          {"differences", differences},
          {"repair", check.differences.empty() ? Json(nullptr)
                                                : Json("ksnup update " + std::to_string(check.entry) + " --repair")}};
}

// A check that could not be made, or an entry with no recorded files, must stop here through
// failWith; the code below would otherwise show an empty list of differences as a match.
void runVerify(Tool& tool, uint32_t number) {
  const update::TargetCheck check = update::checkTarget(static_cast<int32_t>(number));
  const std::string subject = "verify: entry " + std::to_string(number);
  if (!check.problem.empty()) tool.failWith(subject + ": " + displayText(check.problem));
  if (!check.recorded) tool.failWith(subject + ": no update has put files in its target yet");
  if (tool.json) {
    tool.printJson(targetCheckToJson(check));
  } else {
    std::string text = "entry " + std::to_string(check.entry) + ": " + std::to_string(check.filesChecked) +
                       " files checked, " + std::to_string(check.differences.size()) + " differ\n";
    for (const update::TargetDifference& d : check.differences) {
      text += "  " + d.kind + ": " + displayText(d.relative) + ": " + displayText(d.detail) + "\n";
    }
    if (!check.differences.empty()) {
      text += "`ksnup update " + std::to_string(check.entry) + " --repair` puts them back\n";
    }
    tool.print(text);
  }
  // Comes after the printing, so the full list is shown before the command fails. The separate
  // kExitTargetDiffers tells a target that differs from a check that could not be made.
  if (!check.differences.empty()) {
    tool.failWith(subject + ": " + std::to_string(check.differences.size()) +
                      (check.differences.size() == 1 ? " file differs" : " files differ") +
                      " from what its updates put there",
                  kExitTargetDiffers);
  }
}

}  // namespace

// The callbacks run later, during parsing, when this function has returned. Each one that needs
// the arguments holds a copy of the shared pointer, which keeps them alive; the tool is held by
// reference and must outlive the app's parse.
void addUpdateCommands(CLI::App& app, Tool& tool) {
  auto args = std::make_shared<UpdateArguments>();

  CLI::App* check = app.add_subcommand("check", "plan the update of entry N and change nothing");
  check->add_option("N", args->number, "the entry number (1 to 99)")
      ->required()
      ->type_name("")
      ->check(entryNumberCheck());
  check->add_flag("--force", args->force, "plan as if the levels differed");
  check->add_flag("--exit-code", args->exitCode,
                  "exit 7 when the update would change something, 0 when nothing would");
  check->callback([&tool, args] {
    // The fixed `false` is the repair flag: this subcommand has no --repair option, and `update
    // --dry-run --repair` plans that case.
    runCheck(tool, numberOf(args->number), args->force, false, args->exitCode);
  });

  CLI::App* update = app.add_subcommand("update", "update entry N, or every entry in use");
  CLI::Option* number = update->add_option("N", args->number, "the entry number (1 to 99)")
                            ->type_name("")
                            ->check(entryNumberCheck());
  CLI::Option* all = update->add_flag("--all", args->all, "every entry in use, in number order");
  // Makes the parser reject a number given together with --all. The opposite case, neither of
  // them, is caught in the callback below, because N cannot be marked required while --all is an
  // alternative to it.
  number->excludes(all);
  update->add_flag("--dry-run", args->dryRun, "plan only, as check does");
  update->add_flag("--force", args->force, "update even when the levels are the same");
  update->add_flag("--repair", args->repair,
                   "also put back every file that is not what an update placed (changed or "
                   "missing), whatever its time, size or level");
  update->add_option("--metrics", args->metrics,
                     "after the run, write the entries' metrics to FILE in the Prometheus text format")
      ->type_name("FILE");
  // The timer's service passes its KSNUP_METRICS_DIR, which is empty while unset.
  update->add_option("--metrics-dir", args->metricsDir,
                     "the same, to DIR/ksnup.prom; an empty DIR writes none")
      ->type_name("DIR")
      ->expected(0, 1)
      ->excludes("--metrics");
  update->add_flag("--keep-on-callback-failure", args->keep,
                   "keep the update when the post-update callback fails");
  update->add_option("--wait", args->wait,
                     "wait up to SECONDS for an update lock that another program holds")
      ->type_name("SECONDS")
      ->check(secondsCheck());
  // The range applies to a given value, so 0 cannot be asked for; it remains only as the default
  // that leaves the choice to the engine.
  update->add_option("--workers", args->workers,
                     "threads that copy files (default: KSNUP_WORKERS, else one per processor up to 16)")
      ->type_name("COUNT")
      ->envname("KSNUP_WORKERS")
      ->check(CLI::Range(1, 64));
  update->callback([&tool, args, number, all] {
    // Counts how often each option was given instead of looking at the values. The misuse status
    // keeps a wrong command line apart from an update that failed.
    if (number->count() == 0 && all->count() == 0) {
      tool.failWith("update: give an entry number or --all", kExitMisuse);
    }
    runUpdates(tool, *args);
  });

  CLI::App* rollback = app.add_subcommand("rollback", "put entry N's target back as it was before its last update");
  rollback->add_option("N", args->number, "the entry number (1 to 99)")
      ->required()
      ->type_name("")
      ->check(entryNumberCheck());
  rollback->callback([&tool, args] { runRollback(tool, numberOf(args->number)); });

  CLI::App* verify = app.add_subcommand(
      "verify", "hash entry N's target again and report every file that differs from what its updates put there");
  verify->add_option("N", args->number, "the entry number (1 to 99)")
      ->required()
      ->type_name("")
      ->check(entryNumberCheck());
  verify->callback([&tool, args] { runVerify(tool, numberOf(args->number)); });
}

}  // namespace ksnuptool
