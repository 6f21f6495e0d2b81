// The update lock: its logic on a shared block, the process's section and
// program path, the three lock functions of the C interface, and the state
// and break functions for a tool that looks after the lock.
//
// Every look at the block runs under the process's mutex and the section's
// exclusive scope. The scope alone would not do: threads of one process
// share the open file and so do not exclude each other through it. Reads
// take the scope too, because a text being written by another process could
// otherwise be seen half-way: a path that is a prefix of the one being
// written would compare equal to it.
#include "ksnup/api/update_lock.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "host/paths.h"
#include "host/section_file.h"
#include "host/error_text.h"
#include "ksncore/config_string.h"
#include "ksncore/core_mutex.h"
#include "ksncore/messages.h"
#include "ksnup/api/call_frame.h"
#include "ksnup/common/product.h"
#include "ksnup/ksnup.h"

static_assert(ksnup::kLockBlockSize == host::SectionFile::kDataSize);

namespace ksnup {

std::string_view lockHolder(const char* block) {
  if (block == nullptr) return {};
  return std::string_view(block, strnlen(block, kLockBlockSize));
}

int32_t acquireLock(char* block, std::string_view programPath) {
  if (block == nullptr) return 1;
  const std::string_view holder = lockHolder(block);
  if (holder.empty()) {
    // A path never reaches the last byte, so the text stays terminated.
    const std::size_t length = programPath.size() < kProgramPathLimit ? programPath.size()
                                                                      : kProgramPathLimit;
    std::memcpy(block, programPath.data(), length);
    block[length] = '\0';
    return 1;
  }
  return holder == programPath ? 1 : 0;
}

uint32_t freeLock(char* block, std::string_view programPath) {
  if (block == nullptr) return UPRC_NOT_LOCK_HOLDER;
  // An empty text differs from every program path, so a free lock lands here too.
  if (lockHolder(block) != programPath) return UPRC_NOT_LOCK_HOLDER;
  block[0] = '\0';
  return UPRC_OK;
}

bool tookLockAfter(bool tookBefore, std::string_view before, std::string_view after,
                   std::string_view programPath) {
  if (after != programPath) return false;
  return tookBefore || before.empty();
}

void releaseOnDetach(char* block, std::string_view programPath, bool tookLock) {
  if (tookLock && block != nullptr && lockHolder(block) == programPath) block[0] = '\0';
}

namespace {

using Io = host::SectionFile::Io;

// What this process knows of the lock. Never destroyed, so a call that comes
// in while the process ends (after the unload step) still finds a mutex and
// sees no section.
struct ProcessLock {
  CoreMutex mutex;
  std::unique_ptr<host::SectionFile> section KSN_GUARDED_BY(mutex);  // null: no section
  std::string programPath KSN_GUARDED_BY(mutex);  // empty while there is no section
  std::string unavailable KSN_GUARDED_BY(mutex);  // why there is no section
  std::string damaged KSN_GUARDED_BY(mutex);      // why the section cannot be trusted
  bool attached KSN_GUARDED_BY(mutex) = false;    // the load step ran
  bool tookLock KSN_GUARDED_BY(mutex) = false;    // see tookLockAfter: unload frees only then
  unsigned loggedCauses KSN_GUARDED_BY(mutex) = 0;  // LogCause bits already in the message log
};

ProcessLock& processLock() {
  static ProcessLock* const lock = new ProcessLock;
  return *lock;
}

// Each cause reaches the message log once per process, not once per call.
enum LogCause : unsigned {
  kLogUnavailable = 1,
  kLogShrunk = 2,
  kLogRemoved = 4,
  kLogReadFailed = 8,
  kLogWriteFailed = 16,
};

void logOnce(ProcessLock& lock, LogCause cause, const std::string& text) noexcept KSN_REQUIRES(lock.mutex) {
  if ((lock.loggedCauses & cause) != 0) return;
  lock.loggedCauses |= cause;
  try {
    MessageLog(kProductName, kComponentName, 0).logText(ConfigString(text));
  } catch (...) {
    // Out of memory: the line is lost; the lock works on.
  }
}

// Takes note of a look at the section that failed: says so once in the
// message log and keeps the reason for ksnUP_GetLockState.
void noteTrouble(ProcessLock& lock, Io io, int error, bool writing) KSN_REQUIRES(lock.mutex) {
  const std::string place = host::SectionFile::defaultPath();
  switch (io) {
    case Io::kShrunk:
      lock.damaged = "the lock section " + place +
                     " was shortened by another program; nobody can tell who holds the lock, so "
                     "every writer is refused until the lock is broken";
      logOnce(lock, kLogShrunk, lock.damaged);
      break;
    case Io::kRemoved:
      lock.damaged = "the lock section " + place +
                     " was removed or replaced while in use; this program's writers are refused "
                     "until the lock is broken or the program is started again";
      logOnce(lock, kLogRemoved, lock.damaged);
      break;
    case Io::kFailed:
      logOnce(lock, writing ? kLogWriteFailed : kLogReadFailed,
              std::string("the lock section ") + place + " could not be " +
                  (writing ? "written" : "read") + ": " + host::describeError(error));
      break;
    case Io::kDone: break;
  }
}

// Writes the bytes of `after` that differ from `before`, the first changed
// one last. A step that changes the text changes its first byte (taking the
// lock writes over the NUL, freeing it writes a NUL there), and a text is
// read up to its first NUL: a write that fails half-way leaves the text as
// it was.
Io writeChanges(const host::SectionFile& section, const char* before, const char* after,
                int* error) {
  std::size_t first = 0;
  while (first < kLockBlockSize && before[first] == after[first]) ++first;
  if (first == kLockBlockSize) return Io::kDone;
  std::size_t last = kLockBlockSize - 1;
  while (before[last] == after[last]) --last;
  if (last > first) {
    Io io = section.write(first + 1, after + first + 1, last - first, error);
    if (io != Io::kDone) return io;
  }
  return section.write(first, after + first, 1, error);
}

// Runs `step` on the process's block (null without a section) as one step
// against every other thread and process. The block is read into memory,
// and what the step changed is written back. A section that cannot be read,
// or whose change cannot be written, gives `refused()` instead: it never
// counts as a lock of ours.
template <class Step, class Refused>
auto withBlock(Step&& step, Refused&& refused) {
  ProcessLock& lock = processLock();
  CoreMutexGuard guard(lock.mutex);
  if (lock.section == nullptr) return step(static_cast<char*>(nullptr), std::string_view());
  host::SectionFile::ExclusiveScope scope(*lock.section);
  std::array<char, kLockBlockSize> before;
  int error = 0;
  Io io = lock.section->read(before.data(), &error);
  if (io != Io::kDone) {
    noteTrouble(lock, io, error, false);
    return refused();
  }
  lock.damaged.clear();
  std::array<char, kLockBlockSize> block = before;
  auto result = step(block.data(), std::string_view(lock.programPath));
  io = writeChanges(*lock.section, before.data(), block.data(), &error);
  if (io != Io::kDone) {
    noteTrouble(lock, io, error, true);
    // The text is as it was before the step, so it is judged as a plain look.
    lock.tookLock = tookLockAfter(lock.tookLock, lockHolder(before.data()),
                                  lockHolder(before.data()), lock.programPath);
    return refused();
  }
  lock.tookLock = tookLockAfter(lock.tookLock, lockHolder(before.data()),
                                lockHolder(block.data()), lock.programPath);
  return result;
}

}  // namespace

void attachUpdateLock() noexcept {
  try {
    std::string whyNot;
    std::unique_ptr<host::SectionFile> section = host::SectionFile::open(&whyNot);
    std::string path = host::programPath(kProgramPathLimit);
    // Without a path of our own an empty section would look like ours, and
    // taking the lock would leave it free for everyone else: better no
    // section than one that lies.
    if (section != nullptr && path.empty()) {
      section.reset();
      whyNot = "the program's own path cannot be read from /proc/self/exe";
    }
    ProcessLock& lock = processLock();
    CoreMutexGuard guard(lock.mutex);
    lock.attached = true;
    lock.tookLock = false;
    lock.damaged.clear();
    lock.loggedCauses = 0;  // a load is a new start (tests load more than once)
    if (section == nullptr) {
      lock.unavailable = "the lock section " + host::SectionFile::defaultPath() +
                         " is unavailable, so writers are not guarded against each other: " +
                         whyNot;
      logOnce(lock, kLogUnavailable, lock.unavailable);
      return;
    }
    lock.unavailable.clear();
    lock.section = std::move(section);
    lock.programPath = std::move(path);
  } catch (...) {
    // The library loads without a section all the same.
  }
}

void detachUpdateLock() noexcept {
  try {
    ProcessLock& lock = processLock();
    CoreMutexGuard guard(lock.mutex);
    if (lock.section == nullptr) return;
    {
      host::SectionFile::ExclusiveScope scope(*lock.section);
      std::array<char, kLockBlockSize> before;
      if (lock.section->read(before.data()) == Io::kDone) {
        std::array<char, kLockBlockSize> block = before;
        releaseOnDetach(block.data(), lock.programPath, lock.tookLock);
        writeChanges(*lock.section, before.data(), block.data(), nullptr);
      }
    }
    lock.tookLock = false;
    lock.section.reset();
    lock.programPath.clear();
    lock.unavailable = "the library has been unloaded";
  } catch (...) {
  }
}

int32_t lockState(std::string* reason) {
  ProcessLock& lock = processLock();
  CoreMutexGuard guard(lock.mutex);
  if (lock.section == nullptr) {
    *reason = lock.attached ? lock.unavailable
                            : "the library's load step did not run, so there is no lock section";
    return KSNUP_LOCK_UNGUARDED;
  }
  // Looked at afresh: a damage seen by an earlier call may have been mended
  // by a break in another program, and a new one may have come.
  host::SectionFile::ExclusiveScope scope(*lock.section);
  std::array<char, kLockBlockSize> block;
  int error = 0;
  Io io = lock.section->read(block.data(), &error);
  if (io == Io::kDone) {
    lock.damaged.clear();
    reason->clear();
    return KSNUP_LOCK_GUARDED;
  }
  noteTrouble(lock, io, error, false);
  *reason = io == Io::kFailed ? "the lock section " + host::SectionFile::defaultPath() +
                                    " cannot be read: " + host::describeError(error)
                              : lock.damaged;
  return KSNUP_LOCK_DAMAGED;
}

int32_t breakLock() {
  ProcessLock& lock = processLock();
  CoreMutexGuard guard(lock.mutex);
  if (lock.section == nullptr) return 0;
  int error = 0;
  Io io;
  {
    host::SectionFile::ExclusiveScope scope(*lock.section);
    io = lock.section->clear(&error);
  }
  if (io == Io::kRemoved) {
    // The others meet the file now in the section's place: take that one.
    std::string whyNot;
    std::unique_ptr<host::SectionFile> fresh = host::SectionFile::open(&whyNot);
    if (fresh == nullptr) return 0;
    lock.section = std::move(fresh);
    host::SectionFile::ExclusiveScope scope(*lock.section);
    io = lock.section->clear(&error);
  }
  if (io != Io::kDone) {
    noteTrouble(lock, io, error, true);
    return 0;
  }
  lock.damaged.clear();
  lock.tookLock = false;
  return 1;
}

}  // namespace ksnup

int32_t ksnUP_AcquireLock(void) {
  try {
    return ksnup::withBlock(ksnup::acquireLock, [] { return int32_t{0}; });
  } catch (...) {
    // Only the mutex could throw; a lock that cannot be looked at is not ours.
    return 0;
  }
}

uint32_t ksnUP_FreeLock(void) {
  try {
    return ksnup::withBlock(ksnup::freeLock, [] { return uint32_t{UPRC_NOT_LOCK_HOLDER}; });
  } catch (...) {
    return UPRC_NOT_LOCK_HOLDER;
  }
}

uint32_t ksnUP_GetLockHolderName(char* holderName, uint32_t bufferLength,
                                 uint32_t* requiredLength) {
  return ksnup::framedCall(ksnup::kTraceGetLockHolderName, ksnup::StoreAccess::kNone, [&] {
    ksnup::Checks checks;
    checks.pointers({holderName, requiredLength});
    if (checks.failed()) return checks.code();
    // The text is taken out under the lock and copied to the caller after it,
    // so the other processes never wait on the caller's buffer.
    std::array<char, ksnup::kLockBlockSize> holder;
    const std::size_t length = ksnup::withBlock([&](char* block, std::string_view) {
      const std::string_view text = ksnup::lockHolder(block);
      if (!text.empty()) std::memcpy(holder.data(), text.data(), text.size());
      return text.size();
    }, [] { return std::size_t{0}; });
    return ksnup::copyOut(std::string_view(holder.data(), length), holderName, bufferLength,
                          requiredLength);
  });
}

int32_t ksnUP_GetLockState(char* reason, uint32_t bufferLength, uint32_t* requiredLength) {
  try {
    std::string why;
    const int32_t state = ksnup::lockState(&why);
    if (reason != nullptr && requiredLength != nullptr)
      ksnup::copyOut(why, reason, bufferLength, requiredLength);
    return state;
  } catch (...) {
    if (reason != nullptr && bufferLength > 0) reason[0] = '\0';
    if (requiredLength != nullptr) *requiredLength = 1;
    return KSNUP_LOCK_UNGUARDED;
  }
}

int32_t ksnUP_BreakLock(void) {
  try {
    return ksnup::breakLock();
  } catch (...) {
    return 0;
  }
}
