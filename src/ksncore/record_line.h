// The pieces that the trace and the message log share: one record line that
// starts with the time stamp, its fields, and where the line goes.
//
// Both files are read by people and by scripts that split lines at TAB, so
// every field is kept on one line without TAB, and a record is written whole
// by one host::appendLine call, so records of several processes never mix.
#ifndef KSNCORE_RECORD_LINE_H_
#define KSNCORE_RECORD_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace ksncore {

// The current time in UTC as ISO-8601 with milliseconds: 2024-05-07T09:41:03.127Z.
std::string utcTimestamp();

// Appends `field` to `out` with LF, CR and TAB written as the two-character
// escapes \n, \r and \t, so that one record stays one line of TAB-separated
// fields. Every other byte (a backslash included) is kept as it is: the
// texts are mostly Windows-form paths, which escaped backslashes would make
// hard to read.
void appendEscaped(std::string& out, std::string_view field);

// A record: the time stamp, then each added field after a TAB.
class RecordLine {
 public:
  RecordLine() : line_(utcTimestamp()) {}
  RecordLine& add(std::string_view field) {
    line_ += '\t';
    appendEscaped(line_, field);
    return *this;
  }
  RecordLine& add(const char* field) { return add(std::string_view(field ? field : "")); }
  RecordLine& add(int64_t number) {
    line_ += '\t';
    line_ += std::to_string(number);
    return *this;
  }
  const std::string& text() const { return line_; }

 private:
  std::string line_;
};

int64_t processId();
int64_t threadId();

// Appends the line to the file `name` of the state folder, making the folder
// (mode 0700) when it is missing; a symlink in the file's place is refused.
// False when it could not be written, which has been said on standard error
// (see reportDroppedRecord).
bool appendToStateFile(const char* name, const std::string& line) noexcept;

// Appends the line to a file the user named (KSN_TRACE=path), following a
// symlink there. False, and said on standard error, when it was dropped.
bool appendToNamedFile(const char* path, const std::string& line) noexcept;

// One line on standard error for a record that could not be written to
// `path`, once per process for each file and kind of failure: a log that
// cannot be written would otherwise lose every record without a word, while
// a line per record would flood the terminal.
void reportDroppedRecord(const char* path, int cause, const char* why) noexcept;

// The same for a message catalog that could not be used (the built-in texts
// are used instead), once per process for each file and cause.
void reportCatalogFallback(const char* path, int cause, const char* why) noexcept;

}  // namespace ksncore

#endif  // KSNCORE_RECORD_LINE_H_
