// The shared lock of the tool's writing commands on the update runs' lock
// file, and the look at an entry's unfinished journal (entry_write_guard.h).
//
// The file and its folder are made the way an update run makes them, so a
// command and a run that start together always meet the same file: a
// command that skipped a missing folder could write while a run that made
// the folder a moment later went ahead.
#include "entry_write_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "text_table.h"
#include "update/journal.h"

namespace ksnuptool {
namespace {

// "update run (process 1234)" from the pid the run writes into the file
// once it holds it; without the pid while the run has not written it yet.
std::string runDescription(int fd) {
  char text[32] = {0};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  return digits ? "an update run (process " + pid + ")" : std::string("an update run");
}

}  // namespace

EntryWriteGuard::~EntryWriteGuard() {
  if (fd_ >= 0) ::close(fd_);
}

EntryWriteGuard::Outcome EntryWriteGuard::take(std::string* why) {
  const update::JournalPaths paths = update::journalPaths();
  if (paths.folder.empty()) {
    *why = "there is no state folder";
    return Outcome::kNoRunLock;
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(paths.folder).parent_path(), ignored);
  ::mkdir(paths.folder.c_str(), 0700);
  const std::string file = paths.runLock();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = displayText(file) + ": " + std::strerror(errno);
    return Outcome::kNoRunLock;
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    *why = error == EWOULDBLOCK ? runDescription(fd) + " is under way"
                                : displayText(file) + " cannot be locked: " + std::strerror(error);
    ::close(fd);
    return error == EWOULDBLOCK ? Outcome::kRunUnderWay : Outcome::kFailed;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Outcome::kHeld;
}

void guardEntryWrites(const Tool& tool, EntryWriteGuard* guard) {
  std::string why;
  switch (guard->take(&why)) {
    case EntryWriteGuard::Outcome::kHeld:
    // A run opens the file the same way: where this command cannot have it,
    // no run can hold it.
    case EntryWriteGuard::Outcome::kNoRunLock: return;
    case EntryWriteGuard::Outcome::kRunUnderWay:
      tool.failWith(why + "; nothing was changed", kExitLocked);
    case EntryWriteGuard::Outcome::kFailed:
      tool.failWith("the update runs' lock " + why + "; nothing was changed");
  }
}

bool hasUnfinishedJournal(uint32_t number) {
  const update::JournalPaths paths = update::journalPaths();
  if (paths.folder.empty()) return false;
  struct stat st;
  return ::lstat(paths.pending(static_cast<int32_t>(number)).c_str(), &st) == 0;
}

}  // namespace ksnuptool
