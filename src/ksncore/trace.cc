// The call trace: records of entry and exit of the traced functions.
//
// KSN_TRACE is read on every question, so tracing can be switched on or off
// while a program runs and costs one getenv when it is off. Each record is
// opened, written and closed on its own (see host::appendLine), so the trace
// of several processes can share one file. A trace file that is not a
// regular file (a FIFO, a folder) is never waited on: the record is dropped
// and standard error says so once.
#include "ksncore/trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ksncore/record_line.h"

namespace {

constexpr const char* kTraceFileName = "trace.log";

// Where records go now: "" when tracing is off, "1" for the state folder's
// trace file, any other text is the path of the file to write.
const char* traceSwitch() {
  const char* value = std::getenv("KSN_TRACE");
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) return "";
  return value;
}

void writeRecord(const ksncore::RecordLine& record) noexcept {
  const char* destination = traceSwitch();
  if (destination[0] == '\0') return;  // switched off since the caller asked
  if (std::strcmp(destination, "1") == 0)
    ksncore::appendToStateFile(kTraceFileName, record.text());
  else
    ksncore::appendToNamedFile(destination, record.text());
}

}  // namespace

int32_t ApiTrace::isTraceActive() { return traceSwitch()[0] != '\0' ? 1 : 0; }

ApiTrace::ApiTrace(const char* product, const char* component)
    : product_(product), component_(component) {}

ApiTrace::~ApiTrace() = default;

void ApiTrace::logEntry(int32_t functionNumber) {
  if (isTraceActive() != 1) return;
  try {
    ksncore::RecordLine record;
    record.add(ksncore::processId()).add(ksncore::threadId()).add(product_).add(component_);
    record.add("entry").add(int64_t{functionNumber});
    writeRecord(record);
  } catch (...) {
    // Out of memory: a trace record must never change what the call does.
  }
}

void ApiTrace::logExit(int32_t functionNumber, const char* text, uint32_t length) {
  if (isTraceActive() != 1) return;
  try {
    // The length counts the NUL; a text that ends earlier than it claims is
    // taken up to its NUL, never read past it.
    std::size_t limit = length > 0 ? length - 1 : 0;
    std::string_view shown(text != nullptr ? text : "", text != nullptr ? strnlen(text, limit) : 0);
    ksncore::RecordLine record;
    record.add(ksncore::processId()).add(ksncore::threadId()).add(product_).add(component_);
    record.add("exit").add(int64_t{functionNumber}).add(shown).add(int64_t{length});
    writeRecord(record);
  } catch (...) {
  }
}
