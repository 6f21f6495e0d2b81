// The kernel's calls behind the file work's table (kernel.h).
#include "fs/kernel.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ksnfs {
namespace {

// Thin wrappers where the C library's signature differs from the table's
// (variadic openat and fcntl) or it has no wrapper at all.
int openAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}
int openAt2(int folder, const char* name, const struct open_how* how) {
  return static_cast<int>(::syscall(SYS_openat2, folder, name, how, sizeof *how));
}
int control(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
ssize_t folderRecords(int fd, void* buffer, std::size_t size) {
  return ::syscall(SYS_getdents64, fd, buffer, size);
}

const KernelCalls kReal = {
    .openat = openAt,
    .openat2 = openAt2,
    .close = ::close,
    .read = ::read,
    .pread = ::pread,
    .write = ::write,
    .pwrite = ::pwrite,
    .copyFileRange = ::copy_file_range,
    .ftruncate = ::ftruncate,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fstatvfs = ::fstatvfs,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .syncfs = ::syncfs,
    .renameat2 = ::renameat2,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .fcntl = control,
    .flock = ::flock,
    .getdents = folderRecords,
    .syncFileRange = ::sync_file_range,
};

}  // namespace

const KernelCalls& realKernel() { return kReal; }

KernelCalls& kernel() {
  static KernelCalls table = kReal;
  return table;
}

}  // namespace ksnfs
