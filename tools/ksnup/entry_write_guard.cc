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
#include <string>

#include "text_table.h"
#include "update/journal.h"
#include "update/run_lock.h"

namespace ksnuptool {
namespace {

// "update run (process 1234)" from the pid the run writes into the file
// once it holds it; without the pid while the run has not written it yet.
std::string runDescription(int fd) {
  const std::string pid = update::runLockHolderPid(fd);
  const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  return digits ? "an update run (process " + pid + ")" : std::string("an update run");
}

}  // namespace

EntryWriteGuard::Outcome EntryWriteGuard::take(std::string* why) {
  const update::JournalPaths paths = update::journalPaths();
  if (paths.folder.empty()) {
    *why = "there is no state folder";
    return Outcome::kNoRunLock;
  }
  update::makeJournalFolder(paths);
  const std::string file = paths.runLock();
  update::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *why = displayText(file) + ": " + std::strerror(errno);
    return Outcome::kNoRunLock;
  }
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    *why = error == EWOULDBLOCK ? runDescription(fd.get()) + " is under way"
                                : displayText(file) + " cannot be locked: " + std::strerror(error);
    return error == EWOULDBLOCK ? Outcome::kRunUnderWay : Outcome::kFailed;
  }
  fd_ = std::move(fd);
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
