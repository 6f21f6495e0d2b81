// Faults for the store tests: a shorter busy timeout, mounts that make the
// store's folder read-only or small, a failing system call inside SQLite,
// and damage to the file itself. Each fault is a scope object that undoes
// what it did when it ends, also when the test fails; a mount is detached
// even when something still has a file open on it.
//
// Mounting needs root, which the tests run as; without it a fixture reports
// a failed test rather than silently passing.
#ifndef KSNCORE_STORE_FAULT_SUPPORT_H_
#define KSNCORE_STORE_FAULT_SUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "ksncore/store_connection.h"
#include "support/test_env.h"

namespace storetest {

// Runs `work` on a thread of its own and waits for it: the thread's store
// connection is closed when it ends, so no connection of the library stays
// open on the file afterwards.
template <class Work>
void inOwnThread(Work&& work) {
  std::thread(std::forward<Work>(work)).join();
}

// Connections opened while it lives wait `milliseconds` for a busy store.
class ShortBusyTimeout {
 public:
  explicit ShortBusyTimeout(int milliseconds) {
    ksncore::setStoreBusyTimeoutForTests(milliseconds);
  }
  ~ShortBusyTimeout() { ksncore::setStoreBusyTimeoutForTests(10000); }
  ShortBusyTimeout(const ShortBusyTimeout&) = delete;
  ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;
};

// Another program that holds the store's write lock (readers still read)
// until release() or its end.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~WriteLockHolder() { release(); }
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  void release() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A mount over `folder` (which must exist), detached when the scope ends.
class ScopedMount {
 public:
  // A small tmpfs of `size` (for example "256k"); its contents are new.
  static ScopedMount tmpfs(const std::string& folder, const std::string& size) {
    ksntest::keepMountsPrivate();
    ScopedMount mount(folder);
    std::string options = "size=" + size + ",mode=0700";
    mount.mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    EXPECT_TRUE(mount.mounted_) << "mount tmpfs on " << folder << ": " << std::strerror(errno);
    return mount;
  }
  // The folder bound onto itself, read-only; writable() lifts that again.
  static ScopedMount readOnlyBind(const std::string& folder) {
    ksntest::keepMountsPrivate();
    ScopedMount mount(folder);
    mount.mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(mount.mounted_) << "bind " << folder << ": " << std::strerror(errno);
    if (mount.mounted_) mount.remount(MS_RDONLY);
    return mount;
  }

  ScopedMount(ScopedMount&& other) noexcept
      : folder_(std::move(other.folder_)), mounted_(std::exchange(other.mounted_, false)) {}
  ~ScopedMount() { detach(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // For a read-only bind: the same folder, writable again.
  void writable() { remount(0); }
  void detach() {
    if (mounted_) {
      EXPECT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    mounted_ = false;
  }

 private:
  explicit ScopedMount(std::string folder) : folder_(std::move(folder)) {}
  void remount(unsigned long flags) {
    EXPECT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr), 0)
        << "remount " << folder_ << ": " << std::strerror(errno);
  }

  std::string folder_;
  bool mounted_ = false;
};

// Fills the file system of `folder` to the last byte with a file of its own
// (removed by the destructor, which gives the space back).
class DiskFiller {
 public:
  explicit DiskFiller(const std::string& folder) : path_(folder + "/filler") {
    std::ofstream out(path_, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    std::ofstream tail(path_, std::ios::binary | std::ios::app);
    while (tail.put('x') && tail.flush()) {
    }
  }
  ~DiskFiller() { std::filesystem::remove(path_); }
  DiskFiller(const DiskFiller&) = delete;
  DiskFiller& operator=(const DiskFiller&) = delete;

 private:
  std::string path_;
};

// The write calls of SQLite's unix file layer fail while it lives, through
// the system call table SQLite keeps for exactly this: with `error` as
// errno, or (error 0) by writing one byte less than asked.
class FailingWrites {
 public:
  explicit FailingWrites(int error) {
    injectedError() = error;
    vfs_ = sqlite3_vfs_find("unix");
    for (Call& call : calls_) {
      call.original = vfs_->xGetSystemCall(vfs_, call.name);
      if (call.original != nullptr)
        vfs_->xSetSystemCall(vfs_, call.name, call.replacement);
    }
  }
  ~FailingWrites() {
    for (Call& call : calls_)
      if (call.original != nullptr) vfs_->xSetSystemCall(vfs_, call.name, call.original);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  struct Call {
    const char* name;
    sqlite3_syscall_ptr replacement;
    sqlite3_syscall_ptr original = nullptr;
  };
  static int& injectedError() {
    static int error = 0;
    return error;
  }
  // Short writes hand half the bytes to the real call, so the file changes
  // as a full disk would leave it.
  static ssize_t failWrite(int fd, const void* data, size_t size) {
    if (injectedError() == 0 && size > 1) return ::write(fd, data, size - 1);
    errno = injectedError() != 0 ? injectedError() : ENOSPC;
    return -1;
  }
  static ssize_t failPwrite(int fd, const void* data, size_t size, off_t offset) {
    if (injectedError() == 0 && size > 1) return ::pwrite(fd, data, size - 1, offset);
    errno = injectedError() != 0 ? injectedError() : ENOSPC;
    return -1;
  }

  sqlite3_vfs* vfs_ = nullptr;
  Call calls_[3] = {
      {"write", reinterpret_cast<sqlite3_syscall_ptr>(&failWrite)},
      {"pwrite", reinterpret_cast<sqlite3_syscall_ptr>(&failPwrite)},
      {"pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&failPwrite)},
  };
};

// Overwrites page `page` (counted from 1) of a database file with a pattern
// that no page of SQLite's would hold. No connection may be open on it.
inline void damagePage(const std::string& path, int page, int pageSize = 4096) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(file) << path;
  file.seekp(static_cast<std::streamoff>(page - 1) * pageSize);
  const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
  file.write(garbage.data(), pageSize);
  ASSERT_TRUE(file.flush()) << path;
}

}  // namespace storetest

#endif  // KSNCORE_STORE_FAULT_SUPPORT_H_
