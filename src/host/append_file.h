// Appending whole lines to a log file that several processes share.
//
// Each line goes out in one write(2) on a descriptor opened with O_APPEND, so
// the kernel places it at the end of the file in one piece: lines written at
// the same moment by several threads or processes never interleave. The file
// is opened and closed for every line, which keeps no descriptor alive
// between records and lets a log that was removed or moved come back at once.
#ifndef KSNUP_HOST_APPEND_FILE_H_
#define KSNUP_HOST_APPEND_FILE_H_

#include <string_view>

namespace host {

// Appends `line` and a LF to the file at `path`, creating the file with mode
// 0600 when missing (its folder must exist). True when the whole line was
// written; false on any failure, which leaves the file as it was or with the
// line cut short (a full disk). Never throws.
bool appendLine(const char* path, std::string_view line) noexcept;

}  // namespace host

#endif  // KSNUP_HOST_APPEND_FILE_H_
