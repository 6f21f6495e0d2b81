// The kernel calls of the update program's file work, reached through one
// table.
//
// Every call that opens, reads, writes, syncs, renames, links or removes a
// file of a source, a target or the state folder goes through kernel()
// instead of calling the kernel by name. A test puts a table of its own in
// place with a KernelOverride: to make one call fail as a full disk, a
// failing device or a read-only file system would, to cut a write short, or
// to record every change an update makes and play back what a power cut
// could leave of it.
//
// The table is changed only by tests, while no other thread uses it; the
// program itself never writes it.
#ifndef KSNUP_TOOLS_FS_KERNEL_H_
#define KSNUP_TOOLS_FS_KERNEL_H_

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace ksnfs {

// Each returns what the kernel's call of the name returns, -1 with errno.
struct KernelCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  // ENOSYS where the kernel lacks it.
  int (*openat2)(int folder, const char* name, const struct open_how* how);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t size, off_t offset);
  ssize_t (*copyFileRange)(int from, off_t* fromOffset, int to, off_t* toOffset, std::size_t size,
                           unsigned flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int folder, const char* name, struct stat* st, int flags);
  int (*fstatvfs)(int fd, struct statvfs* vfs);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*syncfs)(int fd);
  int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*unlinkat)(int folder, const char* name, int flags);
  int (*mkdirat)(int folder, const char* name, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  // F_DUPFD_CLOEXEC and the other commands that take an int.
  int (*fcntl)(int fd, int command, int argument);
  int (*flock)(int fd, int operation);
  // The raw records of getdents64.
  ssize_t (*getdents)(int fd, void* buffer, std::size_t size);
  int (*syncFileRange)(int fd, off_t offset, off_t count, unsigned flags);
};

// The table in use. Starts out, and is put back to, the kernel's calls.
KernelCalls& kernel();
// The kernel's own calls.
const KernelCalls& realKernel();

// For tests: changes to kernel() made while it lives are undone by its
// destructor, also when a test fails half-way.
class KernelOverride {
 public:
  KernelOverride() : saved_(kernel()) {}
  ~KernelOverride() { kernel() = saved_; }
  KernelOverride(const KernelOverride&) = delete;
  KernelOverride& operator=(const KernelOverride&) = delete;

  KernelCalls& calls() { return kernel(); }
  // The table that was in use when the override began (to pass calls on).
  const KernelCalls& saved() const { return saved_; }

 private:
  KernelCalls saved_;
};

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_KERNEL_H_
