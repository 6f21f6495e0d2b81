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
// (mode 0700) when it is missing. False when it could not be written.
bool appendToStateFile(const char* name, const std::string& line) noexcept;

}  // namespace ksncore

#endif  // KSNCORE_RECORD_LINE_H_
