// The update lock: its logic on a shared block, the process's section and
// program path, and the three lock functions of the C interface.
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
#include <mutex>
#include <string>

#include "host/paths.h"
#include "host/section_file.h"
#include "ksnup/api/call_frame.h"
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

void releaseOnDetach(char* block, std::string_view programPath) {
  if (block != nullptr && lockHolder(block) == programPath) block[0] = '\0';
}

namespace {

// What this process knows of the lock. Never destroyed, so a call that comes
// in while the process ends (after the unload step) still finds a mutex and
// sees no section.
struct ProcessLock {
  std::mutex mutex;
  std::unique_ptr<host::SectionFile> section;  // null: no section
  std::string programPath;                     // empty while there is no section
};

ProcessLock& processLock() {
  static ProcessLock* const lock = new ProcessLock;
  return *lock;
}

// Runs `step` on the process's block (null without a section) as one step
// against every other thread and process.
template <class Step>
auto withBlock(Step&& step) {
  ProcessLock& lock = processLock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  if (lock.section == nullptr) return step(static_cast<char*>(nullptr), std::string_view());
  host::SectionFile::ExclusiveScope scope(*lock.section);
  return step(lock.section->data(), std::string_view(lock.programPath));
}

}  // namespace

void attachUpdateLock() noexcept {
  try {
    std::unique_ptr<host::SectionFile> section = host::SectionFile::open();
    std::string path = host::programPath(kProgramPathLimit);
    // Without a path of our own an empty section would look like ours, and
    // taking the lock would leave it free for everyone else: better no
    // section than one that lies.
    if (path.empty()) section.reset();
    ProcessLock& lock = processLock();
    std::lock_guard<std::mutex> guard(lock.mutex);
    if (section == nullptr) return;
    lock.section = std::move(section);
    lock.programPath = std::move(path);
  } catch (...) {
    // The library loads without a section all the same.
  }
}

void detachUpdateLock() noexcept {
  try {
    ProcessLock& lock = processLock();
    std::lock_guard<std::mutex> guard(lock.mutex);
    if (lock.section == nullptr) return;
    {
      host::SectionFile::ExclusiveScope scope(*lock.section);
      releaseOnDetach(lock.section->data(), lock.programPath);
    }
    lock.section.reset();
    lock.programPath.clear();
  } catch (...) {
  }
}

}  // namespace ksnup

int32_t ksnUP_AcquireLock(void) {
  try {
    return ksnup::withBlock(ksnup::acquireLock);
  } catch (...) {
    // Only the mutex could throw; a lock that cannot be looked at is not ours.
    return 0;
  }
}

uint32_t ksnUP_FreeLock(void) {
  try {
    return ksnup::withBlock(ksnup::freeLock);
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
    });
    return ksnup::copyOut(std::string_view(holder.data(), length), holderName, bufferLength,
                          requiredLength);
  });
}
