// The files the manifest library reads and writes: whole small files read
// with a limit, files written atomically and durably, a secret file created
// only when it is not there yet, private folders and the files in them that
// only the user can change, and an owned input file for hashing. This is the one file of the library that makes POSIX calls.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_FILE_ACCESS_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_FILE_ACCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_problem.h"

namespace ksnmanifest {

// Reads a regular file of at most `limit` bytes. It is opened without
// waiting, so a named pipe put in its place fails instead of hanging the
// reader. A file that is not there
// fails with `ifMissing`; one that is larger than the limit, not a regular
// file or unreadable fails with kUnreadable. A file of a source folder is
// read with kRefuseLinks: a symlink in its place is never followed.
enum class Links { kFollow, kRefuseLinks };
Result<std::string> readWholeFile(const std::string& path, std::size_t limit, Problem ifMissing,
                                  Links links = Links::kFollow);

// Replaces `path` with `bytes` so that a reader sees the old file or the new
// one, never a part: a temporary name in the same folder, written and
// flushed to disk, renamed over `path`, then the folder flushed. The file
// gets `mode` whatever the umask says.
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

// Removes a file and flushes its folder; a file that is not there is no
// failure.
Status removeFileDurably(const std::string& path);

// Makes `path` a folder of mode 0700 (its missing parents too, with 0700).
// An existing folder is narrowed to 0700.
Status makePrivateFolder(const std::string& path);

// A file of a private folder, read once through the folder's descriptor:
// its bytes, or why they could not be read (kUnreadable).
struct FolderFile {
  std::string path;  // the folder's path, "/", the name
  Result<std::string> bytes;
};

struct PrivateFiles {
  std::vector<FolderFile> files;  // in name order
  // Entries that are not a regular file only this user can change, left
  // unread (kTrustStoreUnsafe, in name order): the detail says why, "is a
  // symlink", "is not a regular file", "is owned by another user" or "is
  // writable by others".
  std::vector<Failure> ignored;
};

// The files of a folder whose contents decide what is trusted: each entry
// whose name ends in `suffix` (and is more than that). The folder is opened
// once without following a symlink, and must be one only this user can
// change (owned by the user, writable by nobody else), checked on what was
// opened; a folder that is not there
// holds nothing. Each entry is opened relative to the folder's descriptor
// with O_NOFOLLOW and O_NONBLOCK, and what was opened is checked with
// fstat: only a regular file owned by the user and writable by nobody else
// (readable by others is fine) is read, once, up to `limit` bytes. Special
// files are never opened: a device could act on its opening.
Result<PrivateFiles> readPrivateFiles(const std::string& folder, std::string_view suffix,
                                      std::size_t limit);

// The permission bits of a file (for tests and reports); -1 when it is not there.
int fileMode(const std::string& path);

// A file opened for reading, closed when it goes. Symlinks are not followed,
// and a named pipe fails its first read instead of waiting for a writer.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Reads up to `size` bytes: the count, 0 at the end, -1 on an error.
  long read(unsigned char* buffer, std::size_t size);
  // What the last failed open or read met, in words.
  std::string errorText() const;

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_FILE_ACCESS_H_
