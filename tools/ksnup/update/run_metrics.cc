// The metrics file of update runs (see run_metrics.h).
#include "update/run_metrics.h"

#include <cstdio>

#include "fs/durable_file.h"

namespace update {
namespace {

// Turns the run history into gauge text for a metrics collector and writes that text out
// atomically. metricsText first reduces the history to one row of figures per entry, then walks
// those rows once for each metric family, so the families list the same entries in the same order.
// The rows point into the caller's history, which must stay unchanged until the text is built.
struct Family {
  const char* name;
  const char* help;
};

constexpr Family kLastRun = {"ksnup_last_run_timestamp_seconds",
                             "When the entry's last update run ended, as a Unix time."};
constexpr Family kLastSuccess = {"ksnup_last_success_timestamp_seconds",
                                 "When the entry's last successful update run ended, as a Unix time; 0 for never."};
constexpr Family kSuccess = {"ksnup_last_run_success",
                             "1 when the entry's last update run succeeded (updated or nothing to do), else 0."};
constexpr Family kResult = {"ksnup_last_run_result",
                            "The result of the entry's last update run, in the result label."};
constexpr Family kFiles = {"ksnup_last_run_files_copied", "Files the entry's last update run copied."};
constexpr Family kBytes = {"ksnup_last_run_bytes_copied", "Bytes the entry's last update run copied."};
constexpr Family kSeconds = {"ksnup_last_run_duration_seconds", "Seconds the entry's last update run took."};

// A run that found nothing to do counts as success, so an entry that stays up to date keeps a
// recent success time.
bool succeeded(const RunRecord& r) {
  return r.result == outcomeName(Outcome::Updated) || r.result == outcomeName(Outcome::NothingToDo);
}

// `last` is borrowed from the history vector, and `lastSuccess` stays 0 when no successful run is
// found.
struct EntryFigures {
  int32_t entry;
  const RunRecord* last;
  int64_t lastSuccess;
};

std::string header(const Family& f) {
  return std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n";
}

std::string label(int32_t entry) { return "{entry=\"" + std::to_string(entry) + "\"}"; }

// A result name in a label value: the names are plain words with spaces,
// which the format allows as they are.
std::string resultLabel(int32_t entry, const std::string& result) {
  std::string value;
  for (char c : result) {
    // A quote or backslash would end or distort the label value, so each gets a backslash before
    // it: a"b becomes a\"b.
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  return "{entry=\"" + std::to_string(entry) + "\",result=\"" + value + "\"}";
}

}  // namespace

std::string metricsText(const std::vector<RunRecord>& history, const std::vector<int32_t>& entries) {
  std::vector<EntryFigures> figures;
  for (int32_t entry : entries) {
    EntryFigures f{entry, nullptr, 0};
    for (const RunRecord& r : history) {
      if (r.entry != entry || r.kind != "update") continue;
      // The history is newest first, so the first update record is the last run and the first
      // successful one ends the search. With a failure at 300 and successes at 200 and 100, the
      // last run is 300 and the last success 200.
      if (f.last == nullptr) f.last = &r;
      if (succeeded(r)) {
        f.lastSuccess = r.time;
        break;
      }
    }
    // Rows without a run are dropped here, which is why the code below can dereference `last`
    // without a test.
    if (f.last != nullptr) figures.push_back(f);
  }
  std::string text;
  auto family = [&](const Family& fam, auto value) {
    text += header(fam);
    for (const EntryFigures& f : figures) text += fam.name + label(f.entry) + " " + value(f) + "\n";
  };
  family(kLastRun, [](const EntryFigures& f) { return std::to_string(f.last->time); });
  family(kLastSuccess, [](const EntryFigures& f) { return std::to_string(f.lastSuccess); });
  family(kSuccess, [](const EntryFigures& f) { return std::string(succeeded(*f.last) ? "1" : "0"); });
  // This family is written by hand because its series carry a second label; the value is a
  // constant 1 and the label holds the information.
  text += header(kResult);
  for (const EntryFigures& f : figures) text += kResult.name + resultLabel(f.entry, f.last->result) + " 1\n";
  family(kFiles, [](const EntryFigures& f) { return std::to_string(f.last->filesCopied); });
  family(kBytes, [](const EntryFigures& f) { return std::to_string(f.last->bytes); });
  family(kSeconds, [](const EntryFigures& f) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", f.last->seconds);
    return std::string(seconds);
  });
  return text;
}

Status writeMetricsFile(const std::string& path, const std::string& text) {
  // A collector runs as another user: the figures are for it to read.
  return ksnfs::writeFileAtomically(path, text, 0644);
}

}  // namespace update
