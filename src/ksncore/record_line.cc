// Time stamps, escaping and the state-folder appends of trace and log records.
#include "ksncore/core_mutex.h"
#include "ksncore/record_line.h"

#include <sys/types.h>
#include <unistd.h>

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

// What was reported already: a hash of the file and the cause, in a small
// table. A process writes two or three such files, so the table never fills
// in practice; once full, nothing more is said.
class ReportedOnce {
 public:
  constexpr ReportedOnce() = default;
  bool first(const char* path, int cause) noexcept {
    const uint64_t key = hash(path, cause);
    CoreMutexGuard guard(mutex_);
    for (std::size_t i = 0; i < used_; ++i)
      if (keys_[i] == key) return false;
    if (used_ == kSlots) return false;
    keys_[used_++] = key;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static uint64_t hash(const char* path, int cause) noexcept {
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(cause);
    for (const char* p = path != nullptr ? path : ""; *p != '\0'; ++p)
      h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
  }
  CoreMutex mutex_;
  uint64_t keys_[kSlots] KSN_GUARDED_BY(mutex_) = {};
  std::size_t used_ KSN_GUARDED_BY(mutex_) = 0;
};

// Made at compile time and nothing to destroy, so a record written while
// the process ends still finds them.
constinit ReportedOnce reportedRecords;
constinit ReportedOnce reportedCatalogs;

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
  if (!reportedRecords.first(path, cause)) return;
  // One fputs of a finished line, so it is not mixed with other output.
  char text[1024];
  std::snprintf(text, sizeof text,
                "kestrin: a record for %s was dropped: %s (further records dropped for the same "
                "reason are not reported)\n",
                path != nullptr ? path : "(no file)", why);
  std::fputs(text, stderr);
}

void reportCatalogFallback(const char* path, int cause, const char* why) noexcept {
  if (!reportedCatalogs.first(path, cause)) return;
  char text[1024];
  std::snprintf(text, sizeof text,
                "kestrin: the message catalog %s is not used, the built-in texts are: %s\n",
                path != nullptr ? path : "(none)", why);
  std::fputs(text, stderr);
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
