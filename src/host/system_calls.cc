// The kernel's calls behind the host layer's system call table.
#include "host/system_calls.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

// Thin wrappers where the C library's signature differs from the table's
// (variadic open, fcntl) or a name is taken by a macro.
int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int openFileAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}
int lockRange(int fd, int command, struct flock* request) { return ::fcntl(fd, command, request); }
int allocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }
int limitOf(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

const SystemCalls kReal = {
    .open = openFile,
    .openat = openFileAt,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .lstat = ::lstat,
    .stat = ::stat,
    .fsync = ::fsync,
    .ftruncate = ::ftruncate,
    .fallocate = allocate,
    .lock = lockRange,
    .fchmod = ::fchmod,
    .mkdir = ::mkdir,
    .getrlimit = limitOf,
};

}  // namespace

const SystemCalls& realSystemCalls() { return kReal; }

SystemCalls& systemCalls() {
  static SystemCalls table = kReal;
  return table;
}

}  // namespace host
