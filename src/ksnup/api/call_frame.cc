// The call frame of the C interface: trace records, the common checks and
// the getters' output rule.
#include "ksnup/api/call_frame.h"

#include <cstdio>
#include <cstring>

#include "ksncore/messages.h"
#include "ksncore/trace.h"
#include "ksnup/api/entry_table.h"
#include "ksnup/common/product.h"

namespace ksnup {

// Brackets a call with an entry and an exit trace record, and supplies its argument checks and the
// getters' way of returning text. Checks keeps only the first failing code, so the order in which
// a function chains the checks decides what its caller gets. The exit methods hand back their
// argument, so a function can return through them.
CallFrame::CallFrame(int32_t traceNumber) : traceNumber_(traceNumber) {
  if (ApiTrace::isTraceActive() != 1) return;
  try {
    ApiTrace record(kProductName, kComponentName);
    record.logEntry(traceNumber_);
  } catch (...) {
    // A trace that cannot be written must not change the call's outcome.
  }
}

// The code is written as a signed decimal, at most 11 characters, which fits text with its
// terminator.
uint32_t CallFrame::exit(uint32_t code) const {
  if (ApiTrace::isTraceActive() != 1) return code;
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(code));
  exitWithText(text);
  return code;
}

const char* CallFrame::exitWithText(const char* text) const {
  if (ApiTrace::isTraceActive() != 1) return text;
  try {
    ApiTrace record(kProductName, kComponentName);
    record.logExit(traceNumber_, text, static_cast<uint32_t>(std::strlen(text)) + 1);
  } catch (...) {
  }
  return text;
}

void logUnexpectedException(const char* what) noexcept {
  try {
    MessageLog log(kProductName, kComponentName, 0);
    log.logText(ConfigString(std::string("a call of the C interface failed: ") + what));
  } catch (...) {
    // Nothing more can be told; the caller still gets its code.
  }
}

Checks& Checks::lock() {
  if (failed()) return *this;
  return require(ksnUP_AcquireLock() != 0, UPRC_LOCKED_BY_OTHER);
}

// The pointer handed out is borrowed from entry_. After an earlier failure *entry is not written
// at all.
Checks& Checks::handle(uint32_t handle, PiUpEntry** entry) {
  if (failed()) return *this;
  entry_ = entryTable().getObject(handle);
  *entry = entry_.get();
  return require(entry_ != nullptr && entry_->stillStored(), UPRC_INVALID_HANDLE);
}

Checks& Checks::pointers(std::initializer_list<const void*> pointers) {
  for (const void* pointer : pointers) require(pointer != nullptr, UPRC_INVALID_POINTER);
  return *this;
}

Checks& Checks::lengths(std::initializer_list<const char*> texts) {
  // Testing failed() first keeps strnlen away from a null text that pointers() has already
  // refused. Reading stops one character past the limit.
  for (const char* text : texts)
    require(failed() || strnlen(text, UPRC_MAX_TEXT_LENGTH + 1) <= UPRC_MAX_TEXT_LENGTH,
            UPRC_STRING_TOO_LONG);
  return *this;
}

Checks& Checks::require(bool ok, uint32_t code) {
  if (!failed() && !ok) code_ = code;
  return *this;
}

uint32_t copyOut(std::string_view value, char* buffer, uint32_t bufferLength,
                 uint32_t* requiredLength) {
  // "one" with a buffer of 3 gives "on", a required length of 4 and UPRC_BUFFER_OVERFLOW. At
  // length 0 the subtraction below would wrap, so the buffer is left alone.
  if (bufferLength > 0) {
    std::size_t copied = value.size() < bufferLength - 1 ? value.size() : bufferLength - 1;
    std::memcpy(buffer, value.data(), copied);
    buffer[copied] = '\0';
  }
  // Values are cut to 32 bits like every length of the C interface.
  *requiredLength = static_cast<uint32_t>(value.size() + 1);
  return *requiredLength > bufferLength ? UPRC_BUFFER_OVERFLOW : UPRC_OK;
}

}  // namespace ksnup
