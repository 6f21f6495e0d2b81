// The record of update runs (see run_history.h). Each run is one line of
// tab-separated fields: time, entry, kind, result, files copied, files
// deleted, bytes, seconds, message. A line is appended with one write, so
// runs that end together do not mix their lines; a line that cannot be read
// (a torn end after a crash) is skipped.
#include "update/run_history.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "fs/whole_file.h"
#include "manifest/manifest_document.h"
#include "update/file_work.h"
#include "ksncore/messages.h"
#include "ksnup/engine.h"

namespace update {
namespace {

// Tabs and line ends of a message would break the line apart.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

bool parseTime(const std::string& text, int64_t* seconds) {
  std::tm parts{};
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone) != 7 ||
      zone != 'Z') {
    return false;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  *seconds = static_cast<int64_t>(timegm(&parts));
  return true;
}

bool parseRecord(const std::string& line, RunRecord* record) {
  std::vector<std::string> f;
  for (std::string_view field : splitFields(line)) f.emplace_back(field);
  if (f.size() != 9 || !parseTime(f[0], &record->time)) return false;
  char* end = nullptr;
  record->entry = static_cast<int32_t>(std::strtol(f[1].c_str(), &end, 10));
  if (*end != '\0' || record->entry < 1 || record->entry > 99) return false;
  record->kind = f[2];
  record->result = f[3];
  record->filesCopied = std::strtoull(f[4].c_str(), nullptr, 10);
  record->filesDeleted = std::strtoull(f[5].c_str(), nullptr, 10);
  record->bytes = std::strtoull(f[6].c_str(), nullptr, 10);
  record->seconds = std::strtod(f[7].c_str(), nullptr);
  record->message = f[8];
  return true;
}

std::string lineOf(const RunRecord& r) {
  char figures[128];
  std::snprintf(figures, sizeof figures, "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.3f\t",
                r.filesCopied, r.filesDeleted, r.bytes, r.seconds);
  return ksnmanifest::utcText(r.time) + "\t" + std::to_string(r.entry) + "\t" + r.kind + "\t" + r.result + figures +
         oneLine(r.message) + "\n";
}

// Keeps the newer half of the lines once the file has grown past the bound;
// the shorter file replaces the old one in one rename.
Status trim(const std::string& path, const std::string& text) {
  if (text.size() <= kRunHistoryBytes) return Done{};
  std::size_t cut = text.find('\n', text.size() - kRunHistoryBytes / 2);
  cut = cut == std::string::npos ? text.size() : cut + 1;
  return ksnfs::writeFileAtomically(path, text.substr(cut), 0600);
}

}  // namespace

std::string runHistoryPath() {
  char buffer[4096];
  if (getProductDirectory(0, buffer, sizeof buffer) == 0 || buffer[0] == '\0') return {};
  return std::string(buffer) + "/runs.log";
}

RunRecord recordOf(const Report& report, const char* kind, int64_t time) {
  RunRecord record;
  record.time = time;
  record.entry = report.entry;
  record.kind = kind;
  record.result = outcomeName(report.outcome);
  const bool rolledBack = report.outcome == Outcome::RolledBack;
  record.filesCopied = rolledBack ? report.restored.size() : report.copied.size();
  record.filesDeleted = rolledBack ? report.removed.size() : report.deleted.size();
  record.bytes = report.bytesCopied;
  record.seconds = report.seconds;
  record.message = report.message;
  return record;
}

Status recordRun(const RunRecord& record) {
  if (record.entry < 1 || record.entry > 99) return Done{};  // a run of no entry
  if (record.kind == "update" && record.result == outcomeName(Outcome::Updated)) {
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "%" PRIu64 " files copied, %" PRIu64 " deleted, %" PRIu64 " bytes in %.2f s",
                  record.filesCopied, record.filesDeleted, record.bytes, record.seconds);
    logMessageWithTwoInserts(kMessageUpdated, std::to_string(record.entry).c_str(), figures);
  }
  const std::string path = runHistoryPath();
  if (path.empty()) return failure(Problem::kWriteFailed, "the state folder is unknown");
  std::error_code ignored;
  std::filesystem::create_directories(parentOf(path), ignored);
  if (!stateOfPath(path).exists) {
    if (int e = errorOf(writeDurably(path, ""))) return callFailure(Problem::kWriteFailed, "cannot create", path, e);
  }
  const ksnfs::Result<std::string> before = readRecord(path);
  if (!before) return callFailure(Problem::kUnreadable, "cannot read", path, errorOf(before));
  // A line torn by a crash ends where the new one begins.
  const std::string line = std::string(before->empty() || before->back() == '\n' ? "" : "\n") + lineOf(record);
  if (int e = errorOf(appendDurably(path, line))) return callFailure(Problem::kWriteFailed, "cannot append to", path, e);
  return trim(path, *before + line);
}

Result<std::vector<RunRecord>> readRunHistory() {
  std::vector<RunRecord> records;
  const std::string path = runHistoryPath();
  if (path.empty()) return failure(Problem::kUnreadable, "the state folder is unknown");
  if (!stateOfPath(path).exists) return records;
  const ksnfs::Result<std::string> text = readRecord(path);
  if (!text) return callFailure(Problem::kUnreadable, "cannot read", path, errorOf(text));
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t lf = text->find('\n', start);
    if (lf == std::string::npos) break;  // a line not yet whole
    RunRecord record;
    if (parseRecord(text->substr(start, lf - start), &record)) records.push_back(record);
    start = lf + 1;
  }
  return std::vector<RunRecord>(records.rbegin(), records.rend());
}

}  // namespace update
