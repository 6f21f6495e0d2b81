// Time stamps, escaping and the state-folder appends of trace and log records.
#include "ksncore/record_line.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "host/append_file.h"
#include "host/paths.h"

namespace ksncore {

std::string utcTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  int milliseconds = static_cast<int>(now.tv_nsec / 1000000) % 1000;
  std::snprintf(text + length, sizeof text - length, ".%03dZ", milliseconds);
  return text;
}

void appendEscaped(std::string& out, std::string_view field) {
  out.reserve(out.size() + field.size());
  for (char c : field) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
}

int64_t processId() { return static_cast<int64_t>(getpid()); }
int64_t threadId() { return static_cast<int64_t>(gettid()); }

namespace {

// Kinds of failure already reported; bit numbers are the causes.
std::atomic<uint64_t> reportedCauses{0};
std::atomic<uint64_t> reportedCatalogCauses{0};

bool firstReport(std::atomic<uint64_t>& reported, int cause) {
  const uint64_t bit = uint64_t{1} << (cause & 63);
  return (reported.fetch_or(bit) & bit) == 0;
}

// Causes of our own beside the host's append results.
constexpr int kFolderCause = 60;
constexpr int kMemoryCause = 61;

bool append(const char* path, const std::string& line, host::LinkRule links) noexcept {
  host::AppendResult result = host::appendLine(path, line, links);
  if (result == host::AppendResult::kWritten) return true;
  reportDroppedRecord(path, static_cast<int>(result), host::describeAppendResult(result));
  return false;
}

}  // namespace

void reportDroppedRecord(const char* path, int cause, const char* why) noexcept {
  if (!firstReport(reportedCauses, cause)) return;
  // One fputs of a finished line, so it is not mixed with other output.
  char text[1024];
  std::snprintf(text, sizeof text,
                "kestrin: a record for %s was dropped: %s (further records dropped for the same "
                "reason are not reported)\n",
                path != nullptr ? path : "(no file)", why);
  std::fputs(text, stderr);
}

void reportCatalogFallback(const char* path, int cause, const char* why) noexcept {
  if (!firstReport(reportedCatalogCauses, cause)) return;
  char text[1024];
  std::snprintf(text, sizeof text,
                "kestrin: the message catalog %s is not used, the built-in texts are: %s\n",
                path != nullptr ? path : "(none)", why);
  std::fputs(text, stderr);
}

void forgetReports() noexcept {
  reportedCauses = 0;
  reportedCatalogCauses = 0;
}

bool appendToStateFile(const char* name, const std::string& line) noexcept {
  try {
    std::string folder = host::stateFolder();
    std::string path = folder + "/" + name;
    if (!host::makeFolders(folder, 0700)) {
      reportDroppedRecord(path.c_str(), kFolderCause, "the state folder cannot be created");
      return false;
    }
    return append(path.c_str(), line, host::LinkRule::kRefuse);
  } catch (...) {
    // Out of memory: a record is never worth failing a caller.
    reportDroppedRecord(name, kMemoryCause, "out of memory");
    return false;
  }
}

bool appendToNamedFile(const char* path, const std::string& line) noexcept {
  return append(path, line, host::LinkRule::kFollow);
}

}  // namespace ksncore
