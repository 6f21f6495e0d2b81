// The writers' queue file beside a store and its one lock.
#include "host/writer_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/system_calls.h"

namespace host {
namespace {

bool setLock(int fd, short type) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  request.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (systemCalls().lock(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &request) == 0)
      return true;
    if (errno != EINTR) return false;
  }
}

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

bool WriterQueue::enter() {
  if (entered_ || !file_.valid()) return false;
  entered_ = setLock(file_.get(), F_WRLCK);
  return entered_;
}

void WriterQueue::leave() {
  if (!entered_) return;
  entered_ = false;
  setLock(file_.get(), F_UNLCK);
}

}  // namespace host
