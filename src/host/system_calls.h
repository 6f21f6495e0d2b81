// The system calls of the host layer's file work, reached through one table.
//
// Every file call of the host layer (opening, reading, writing, sizing,
// locking, creating folders) goes through systemCalls() instead of calling
// the kernel by name, so a test can make one of them fail the way a full
// disk, a short write or a failing device would, which running as root with
// permission bits cannot show. SystemCallsOverride puts the real calls back
// when it goes, also when a test fails half-way.
//
// The table is changed only by tests, while no other thread uses the host
// layer; the library itself never writes it. There is one per process, in
// libksncore.so, which every library of the suite calls through.
#ifndef KSNUP_HOST_SYSTEM_CALLS_H_
#define KSNUP_HOST_SYSTEM_CALLS_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "ksncore/export.h"

namespace host {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, std::size_t size, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  // posix_fallocate's convention: 0, or the error number (errno is not set).
  int (*fallocate)(int fd, off_t offset, off_t length);
  // fcntl with a struct flock: F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK.
  int (*lock)(int fd, int command, struct flock* request);
  int (*fchmod)(int fd, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*getrlimit)(int resource, struct rlimit* limit);
};

// The table in use. Starts out, and is put back to, the kernel's calls.
KSNCORE_API SystemCalls& systemCalls();
// The kernel's own calls.
KSNCORE_API const SystemCalls& realSystemCalls();

// For tests: changes to systemCalls() made while it lives are undone by its
// destructor. Overrides do not nest across threads.
class SystemCallsOverride {
 public:
  SystemCallsOverride() : saved_(systemCalls()) {}
  ~SystemCallsOverride() { systemCalls() = saved_; }
  SystemCallsOverride(const SystemCallsOverride&) = delete;
  SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;

  SystemCalls& calls() { return systemCalls(); }

 private:
  SystemCalls saved_;
};

}  // namespace host

#endif  // KSNUP_HOST_SYSTEM_CALLS_H_
