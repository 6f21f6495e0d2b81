// The run's own flock and the library's update lock.
#include "update/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ksnup/ksnup.h"

namespace update {
namespace {

std::string lockHolderName() {
  char buffer[600] = {0};
  uint32_t required = 0;
  if (ksnUP_GetLockHolderName(buffer, sizeof buffer, &required) != UPRC_OK) return {};
  return buffer;
}

// This program's path as the library records it (cut to 511 bytes).
std::string ownProgramPath() {
  char buffer[512];
  ssize_t n = ::readlink("/proc/self/exe", buffer, 511);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Reads from offset 0 whatever the descriptor's position, and drops the newline that acquire
// writes after the number. An empty or unreadable file gives an empty string.
std::string runLockHolderPid(int fd) {
  char text[32] = {0};
  const ssize_t n = kernel().pread(fd, text, sizeof text - 1, 0);
  std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

RunLocks::~RunLocks() {
  // This body runs before the members are destroyed, so the library's lock is given back while
  // runLock_ is still open.
  if (freeUpdateLock_) ksnUP_FreeLock();
}

Result<bool> RunLocks::acquire(const std::string& lockFile, std::string* holder) {
  const Result<Fd> folder = openFolderAt(parentOf(lockFile));
  if (int e = errorOf(folder)) return callFailure(Problem::kWriteFailed, "cannot open the run lock", lockFile, e);
  // Opened without O_TRUNC, since the file may hold the process number of a run that has the lock.
  Result<Fd> opened = openIn(folder->get(), baseNameOf(lockFile), O_RDWR | O_CREAT, 0600);
  if (int e = errorOf(opened)) return callFailure(Problem::kWriteFailed, "cannot open the run lock", lockFile, e);
  runLock_ = std::move(*opened);
  if (kernel().flock(runLock_.get(), LOCK_EX | LOCK_NB) != 0) {
    // The tool's writing commands hold the file shared; when a shared lock
    // can still be had, no other run has it.
    if (kernel().flock(runLock_.get(), LOCK_SH | LOCK_NB) == 0) {
      *holder = "another ksnup command, which is changing entries";
      // The probe above may have won a shared lock, which must not outlive this refusal.
      runLock_ = Fd();
      return false;
    }
    const std::string text = runLockHolderPid(runLock_.get());
    *holder = "another update run" + (text.empty() ? "" : " (process " + text + ")");
    runLock_ = Fd();
    return false;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or "99" written over "12345" would leave stray digits behind it. A failed write
  // is tolerated because the number only serves the message to a refused run.
  if (kernel().ftruncate(runLock_.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = kernel().pwrite(runLock_.get(), pid.data(), pid.size(), 0);
  }
  // Asked before the lock is taken, as afterwards the holder's name could not tell an earlier hold
  // from this one. The test for empty keeps two failed lookups from passing as a match.
  const bool heldBefore = !lockHolderName().empty() && lockHolderName() == ownProgramPath();
  if (ksnUP_AcquireLock() != 1) {
    std::string name = lockHolderName();
    *holder = name.empty() ? "another program" : name;
    runLock_ = Fd();
    return false;
  }
  // A lock this program's path already held stays held when the destructor runs.
  freeUpdateLock_ = !heldBefore;
  return true;
}

}  // namespace update
