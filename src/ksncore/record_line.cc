// Time stamps, escaping and the state-folder appends of trace and log records.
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

bool appendToStateFile(const char* name, const std::string& line) noexcept {
  try {
    std::string folder = host::stateFolder();
    if (!host::makeFolders(folder, 0700)) return false;
    std::string path = folder + "/" + name;
    return host::appendLine(path.c_str(), line);
  } catch (...) {
    return false;  // out of memory: a record is never worth failing a caller
  }
}

}  // namespace ksncore
