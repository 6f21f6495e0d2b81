// The writers' queue file beside a store and its one lock.
#include "host/writer_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/file_io.h"
#include "host/system_calls.h"

namespace host {
namespace {

// The file's layout: its first eight bytes hold the next ticket, guarded by
// a lock of byte 0; each ticket has a lock byte of its own after it, taken
// over and over by the tickets of the same slot. Far more slots than
// writers can ever wait at once.
constexpr off_t kTicketLock = 0;
constexpr off_t kFirstSlot = 1;
constexpr uint64_t kSlots = 4096;

off_t slotOf(uint64_t ticket) { return kFirstSlot + static_cast<off_t>(ticket % kSlots); }

}  // namespace

WriterQueue WriterQueue::open(const std::string& storePath) {
  WriterQueue queue;
  const std::string path = storePath + kSuffix;
  // Never a link followed, never a FIFO waited on at open, never kept
  // across exec().
  FileDescriptor file(systemCalls().open(
      path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return queue;
  struct stat st;
  if (systemCalls().fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return queue;
  // Made by an older umask or by hand: narrowed like the store's own files.
  if ((st.st_mode & 077) != 0 && systemCalls().fchmod(file.get(), st.st_mode & 0700) != 0)
    return queue;
  queue.file_ = std::move(file);
  return queue;
}

// A turn is a ticket. Drawing it and taking its slot's lock are one step
// under the ticket lock; the writer then waits for the slot of the ticket
// before it, which its holder gives up when it leaves (or dies). So the
// writers go in the order they drew, and a writer that just left cannot
// cut in before the ones already waiting, as it could if all of them
// waited for one lock that the kernel hands to whoever runs first.
bool WriterQueue::enter() {
  if (entered_ || !file_.valid()) return false;
  const int fd = file_.get();
  if (!lockByte(fd, kTicketLock, F_WRLCK, true)) return false;
  uint64_t ticket = 0;
  bool drawn = systemCalls().pread(fd, &ticket, sizeof ticket, 0) >= 0;
  const uint64_t next = ticket + 1;
  drawn = drawn && systemCalls().pwrite(fd, &next, sizeof next, 0) == sizeof next;
  // A slot still held belongs to a writer a full round of tickets ago
  // (impossible but for a file written by hand): no turn then.
  drawn = drawn && lockByte(fd, slotOf(ticket), F_WRLCK, false);
  lockByte(fd, kTicketLock, F_UNLCK, false);
  if (!drawn) return false;
  slot_ = slotOf(ticket);
  // The writer before has its slot until it leaves; a ticket that was
  // never drawn before (a new file) has nobody to wait for.
  if (ticket > 0) {
    const off_t before = slotOf(ticket - 1);
    if (lockByte(fd, before, F_WRLCK, true)) lockByte(fd, before, F_UNLCK, false);
  }
  entered_ = true;
  return true;
}

void WriterQueue::leave() {
  if (!entered_) return;
  entered_ = false;
  lockByte(file_.get(), slot_, F_UNLCK, false);
}

}  // namespace host
