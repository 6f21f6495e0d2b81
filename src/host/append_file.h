// Appending whole lines to a log file that several processes share.
//
// Each line goes out in one write(2) on a descriptor opened with O_APPEND, so
// the kernel places it at the end of the file in one piece: lines written at
// the same moment by several threads or processes never interleave. The file
// is opened and closed for every line, which keeps no descriptor alive
// between records and lets a log that was removed or moved come back at once.
//
// Only a regular file is written. The open never blocks, so a FIFO or a
// device in the log's place is refused at once instead of hanging the
// caller, and a line that would take the file past the process's file size
// limit is not written (the kernel would end the process with SIGXFSZ).
#ifndef KSNUP_HOST_APPEND_FILE_H_
#define KSNUP_HOST_APPEND_FILE_H_

#include <string_view>

namespace host {

// How an append ended. Every value but kWritten means the line was dropped
// (or, for kCutShort, only its beginning reached the file).
enum class AppendResult {
  kWritten,
  kCannotOpen,     // missing folder, no right to create, too many files, ...
  kNotRegular,     // a folder, FIFO, device or (when links are refused) a symlink
  kDiskFull,       // no space left on the file system, or over the user's quota
  kFileSizeLimit,  // the line would pass the process's file size limit
  kCutShort,       // the file system took only part of the line
  kIoError,        // the device failed
  kNoMemory,
  kFailed,         // any other refusal of the write
};

// Words for a log or a warning: "disk full", "not a regular file", ...
const char* describeAppendResult(AppendResult result) noexcept;

// Whether a symlink in the file's own place is followed. A file the user
// named is followed wherever it points; a file in the library's own state
// folder never is.
enum class LinkRule { kFollow, kRefuse };

// Appends `line` and a LF to the file at `path`, creating the file with mode
// 0600 when missing (its folder must exist). A line cut short by a full disk
// is ended with a LF where possible, so the next line starts a line of its
// own. Never throws.
AppendResult appendLine(const char* path, std::string_view line,
                        LinkRule links = LinkRule::kFollow) noexcept;

}  // namespace host

#endif  // KSNUP_HOST_APPEND_FILE_H_
