// ksnUP_ReturnCodeText: the name and meaning of every return code, as one
// static text per code, so a C caller (and the ksnup tool) can report a
// failure in words without a table of its own.
#include "ksnup/api/call_frame.h"
#include "ksnup/ksnup.h"

namespace ksnup {
namespace {

struct CodeText {
  uint32_t code;
  const char* text;
};

// Each text is "NAME: meaning"; the meaning reads after "entry 7: " or alone.
constexpr CodeText kCodeTexts[] = {
    {UPRC_OK, "UPRC_OK: success"},
    {UPRC_INVALID_HANDLE, "UPRC_INVALID_HANDLE: the handle names no open entry"},
    {UPRC_NOT_ENOUGH_MEMORY, "UPRC_NOT_ENOUGH_MEMORY: not enough memory; nothing was changed"},
    {UPRC_BUFFER_OVERFLOW, "UPRC_BUFFER_OVERFLOW: the buffer is too short for the text"},
    {UPRC_INVALID_POINTER, "UPRC_INVALID_POINTER: a pointer argument is null"},
    {UPRC_ENTRY_NOT_FOUND, "UPRC_ENTRY_NOT_FOUND: no such entry"},
    {UPRC_INVALID_SEARCH_START,
     "UPRC_INVALID_SEARCH_START: the search start is not an entry number from 1 to 99"},
    {UPRC_PACKAGE_NOT_FOUND, "UPRC_PACKAGE_NOT_FOUND: no such package file"},
    {UPRC_INVALID_ENTRY_INDEX, "UPRC_INVALID_ENTRY_INDEX: the position is not from 1 to 99"},
    {UPRC_NO_FREE_ENTRY, "UPRC_NO_FREE_ENTRY: all 99 entry numbers are in use"},
    {UPRC_PACKAGE_LIST_FULL, "UPRC_PACKAGE_LIST_FULL: the entry already has 99 package files"},
    {UPRC_STRING_TOO_LONG, "UPRC_STRING_TOO_LONG: a text is longer than 256 bytes"},
    {UPRC_LOCKED_BY_OTHER, "UPRC_LOCKED_BY_OTHER: the update lock is held by another program"},
    {UPRC_NOT_LOCK_HOLDER,
     "UPRC_NOT_LOCK_HOLDER: this program does not hold the update lock"},
    {UPRC_STORE_UNAVAILABLE,
     "UPRC_STORE_UNAVAILABLE: the configuration store could not be read or written; "
     "nothing was changed"},
};

constexpr const char* kUnknownCode = "unknown return code";

}  // namespace
}  // namespace ksnup

const char* ksnUP_ReturnCodeText(uint32_t code) {
  const ksnup::CallFrame frame(ksnup::kTraceReturnCodeText);
  for (const ksnup::CodeText& entry : ksnup::kCodeTexts)
    if (entry.code == code) return frame.exitWithText(entry.text);
  return frame.exitWithText(ksnup::kUnknownCode);
}
