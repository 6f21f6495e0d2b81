// MessageLog: the suite's message log, messages.log in the state folder.
//
// A line per message, TAB-separated: time (UTC), pid, product, component,
// the message number or "-" for a ready text, and the text. LF, CR and TAB
// inside a text are written as the escapes \n, \r and \t so that one message
// stays one line (see appendEscaped); nothing else of a text is changed. A
// log that cannot be written loses the line (standard error says so once for
// each reason): a message must never make its caller fail, nor wait on a
// FIFO in the log's place.
#include <cstdio>

#include "ksncore/messages.h"
#include "ksncore/record_line.h"

namespace {

constexpr const char* kMessageLogName = "messages.log";

void writeMessage(const char* product, const char* component, const char* number,
                  const std::string& text) noexcept {
  try {
    ksncore::RecordLine record;
    record.add(ksncore::processId()).add(product).add(component).add(number).add(text);
    ksncore::appendToStateFile(kMessageLogName, record.text());
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

}  // namespace

MessageLog::MessageLog(const char* product, const char* component, int32_t /*options*/)
    : product_(product), component_(component) {}

MessageLog::~MessageLog() = default;

void MessageLog::logMessage(const MessageCatalog& catalog, int32_t messageNumber) {
  ConfigString text = catalog.loadText(messageNumber);
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(messageNumber));
  writeMessage(product_, component_, number, text.text);
}

void MessageLog::logText(const ConfigString& text) {
  writeMessage(product_, component_, "-", text.text);
}
