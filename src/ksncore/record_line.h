// The pieces that the trace and the message log share: the time stamp, the
// process and thread ids, and how a field is kept on one line.
//
// Both files are read by people and by scripts that split lines at TAB, so
// every field is one line without TAB, and a record is written whole by one
// host::appendLine call.
#ifndef KSNCORE_RECORD_LINE_H_
#define KSNCORE_RECORD_LINE_H_

#include <string>
#include <string_view>

namespace ksncore {

// The current time in UTC as ISO-8601 with milliseconds: 2024-05-07T09:41:03.127Z.
std::string utcTimestamp();

// Appends `field` to `line` with LF, CR and TAB written as the two-character
// escapes \n, \r and \t, so that one record stays one line of TAB-separated
// fields. Every other byte (a backslash included) is kept as it is: the
// texts are mostly Windows-form paths, which an escaped backslash would make
// hard to read.
void appendField(std::string& line, std::string_view field);

// A record line: the time stamp and the process id, then `fields` escaped and
// separated by TAB.
std::string recordLine(std::initializer_list<std::string_view> fields);

// Makes the state folder (mode 0700) and appends `line` to the file `name`
// in it. Never throws; false when the line could not be written.
bool appendToStateFile(const char* name, const std::string& line) noexcept;

// Appends `line` to `path`. Never throws.
bool appendToFile(const std::string& path, const std::string& line) noexcept;

}  // namespace ksncore

#endif  // KSNCORE_RECORD_LINE_H_
