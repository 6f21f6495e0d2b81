// Files written so that a power cut leaves the old bytes or the new ones:
// every write is whole, every file and folder change is flushed before the
// call reports success, and a failed flush is final (a flush that failed
// once may have dropped the data, so it is never retried or taken back).
#ifndef KSNUP_TOOLS_FS_DURABLE_FILE_H_
#define KSNUP_TOOLS_FS_DURABLE_FILE_H_

#include <string>
#include <string_view>

#include "fs/status.h"

namespace ksnfs {

// Writes all of `bytes` to `fd`, going on after a short write and EINTR;
// 0 or errno (a write that makes no progress is EIO).
int writeAll(int fd, std::string_view bytes);

// Writes `bytes` to `path`, created or truncated (a link in its place is
// not followed) with `mode` for a new file, and flushes the file. The
// folder's entry is the caller's to flush.
Status writeDurably(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// Appends `bytes` to the existing file `path` and flushes its data.
Status appendDurably(const std::string& path, std::string_view bytes);

// Replaces `path` with `bytes` so that a reader sees the old file or the new
// one, never a part: a temporary name in the same folder, written and
// flushed, renamed over `path`, then the folder flushed. The file gets
// `mode` whatever the umask says.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);

// The two halves of writeFileAtomically, for replacing several files with
// the renames last: write() puts the bytes, flushed, under a temporary name
// beside `path`; putInPlace() renames it over `path` and flushes the folder.
// A staged file that was not put in place is removed when it goes.
class StagedFile {
 public:
  static Result<StagedFile> write(const std::string& path, std::string_view bytes, unsigned mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  Status putInPlace();

 private:
  StagedFile(std::string path, std::string temporary);
  std::string path_;
  std::string temporary_;  // empty once put in place
};

// Creates `path` holding `bytes` with `mode`, durably, and only when nothing
// is there yet (not even a dangling symlink): an existing one fails with
// `ifExists` and is left alone.
Status createExclusively(const std::string& path, std::string_view bytes, unsigned mode,
                         Problem ifExists);

// Renames a file (the folders' entries are the caller's to flush).
Status renameFile(const std::string& from, const std::string& to);
// Removes a file; one that is not there is no failure.
Status removeFile(const std::string& path);
// Removes a file and flushes its folder; one that is not there is no failure.
Status removeFileDurably(const std::string& path);
// Flushes a file or a folder by its path.
Status syncPath(const std::string& path);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_DURABLE_FILE_H_
