// Every change of a run to files, recorded (test_kernels.h).
//
// The table put under the engine passes each call on and, when the call
// changed something, appends one line to the record: what changed, the inode
// it changed and the path it had then, so a reader can follow a file whose
// name changes after its data was written. Calls are made one at a time
// while recording, so the record's order is the order the kernel saw them.
//
// A line is tab-separated fields, the first the kind (power_cut_model.h reads
// them); paths and names are written with '%', tab and line feed as %25, %09
// and %0A, data as hexadecimal. Each line goes to the kernel with one write
// of its own, so the record is whole when the process ends, however it ends.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fs/kernel.h"
#include "test_kernels.h"

namespace ksntest {
namespace {

struct Recorder {
  std::unique_ptr<ksnfs::KernelOverride> override;
  ksnfs::KernelCalls next{};  // the table the calls are passed on to
  int log = -1;
  std::mutex mutex;  // one call at a time, so the record has the kernel's order
};

Recorder& recorder() {
  static Recorder* instance = new Recorder;  // lives until the process ends
  return *instance;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%25";
    else if (c == '\t') out += "%09";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int64_t nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Appends one record line made of `fields`.
template <typename... Fields>
void record(const Fields&... fields) {
  std::string line;
  ((line += fields, line += '\t'), ...);
  line.back() = '\n';
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(recorder().log, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string pathOfFd(int fd) {
  if (fd == AT_FDCWD) {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  }
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : "";
}

struct Stat {
  bool exists = false;
  struct stat st {};
};

Stat statAt(int folder, const std::string& name) {
  Stat s;
  s.exists = ::fstatat(folder, name.empty() ? "." : name.c_str(), &s.st,
                       AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0)) == 0;
  return s;
}

Stat statFd(int fd) {
  Stat s;
  s.exists = ::fstat(fd, &s.st) == 0;
  return s;
}

// A name below a folder descriptor, as the folder that holds it (inode and
// path) and its last component.
struct Place {
  uint64_t folderInode = 0;
  std::string folder;
  std::string name;
};

Place placeOf(int folder, const char* name) {
  std::string whole(name);
  Place place;
  const std::size_t slash = whole.rfind('/');
  std::string parent = slash == std::string::npos ? "" : whole.substr(0, slash == 0 ? 1 : slash);
  place.name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (!parent.empty() && parent[0] == '/') {
    place.folder = parent;
  } else {
    place.folder = pathOfFd(folder);
    if (!parent.empty()) place.folder += "/" + parent;
  }
  place.folderInode = static_cast<uint64_t>(statAt(folder, parent).st.st_ino);
  return place;
}

std::string num(uint64_t n) { return std::to_string(n); }
std::string inodeOfFd(int fd) { return num(static_cast<uint64_t>(statFd(fd).st.st_ino)); }

// A created file, or the truncation of one that was there, once `fd` is open.
void recordOpen(int folder, const char* name, int flags, bool existed, int fd) {
  if (fd < 0) return;
  const Stat opened = statFd(fd);
  if (!existed && (flags & O_CREAT) != 0) {
    const Place place = placeOf(folder, name);
    record("create", num(opened.st.st_ino), num(place.folderInode), escaped(place.folder),
           escaped(place.name), num(opened.st.st_mode & 07777), std::to_string(nanos(opened.st.st_mtim)));
  } else if (existed && (flags & O_TRUNC) != 0 && S_ISREG(opened.st.st_mode)) {
    record("truncate", num(opened.st.st_ino), escaped(pathOfFd(fd)), "0",
           std::to_string(nanos(opened.st.st_mtim)));
  }
}

void recordWrite(int fd, off_t offset, const void* data, ssize_t written) {
  if (written <= 0) return;
  record("write", inodeOfFd(fd), escaped(pathOfFd(fd)), std::to_string(offset),
         hex(data, static_cast<std::size_t>(written)), std::to_string(nanos(statFd(fd).st.st_mtim)));
}

void recordSync(const char* kind, int fd, int result) {
  if (result == 0) record(kind, inodeOfFd(fd), escaped(pathOfFd(fd)));
}

// The calls of the table. Each takes the lock, passes the call on and
// records what it changed.
using Lock = std::lock_guard<std::mutex>;

int openat(int folder, const char* name, int flags, mode_t mode) {
  Lock lock(recorder().mutex);
  const bool existed = statAt(folder, name).exists;
  const int fd = recorder().next.openat(folder, name, flags, mode);
  const int error = errno;
  recordOpen(folder, name, flags, existed, fd);
  errno = error;
  return fd;
}

int openat2(int folder, const char* name, const struct open_how* how) {
  Lock lock(recorder().mutex);
  const bool existed = statAt(folder, name).exists;
  const int fd = recorder().next.openat2(folder, name, how);
  const int error = errno;
  recordOpen(folder, name, static_cast<int>(how->flags), existed, fd);
  errno = error;
  return fd;
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
  Lock lock(recorder().mutex);
  const ssize_t n = recorder().next.write(fd, buffer, size);
  const int error = errno;
  // Where the data went: before the position the write left (also for O_APPEND).
  if (n > 0) recordWrite(fd, ::lseek(fd, 0, SEEK_CUR) - n, buffer, n);
  errno = error;
  return n;
}

ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  Lock lock(recorder().mutex);
  const ssize_t n = recorder().next.pwrite(fd, buffer, size, offset);
  const int error = errno;
  recordWrite(fd, offset, buffer, n);
  errno = error;
  return n;
}

ssize_t copyFileRange(int from, off_t* fromOffset, int to, off_t* toOffset, std::size_t size,
                      unsigned flags) {
  Lock lock(recorder().mutex);
  const off_t at = toOffset != nullptr ? *toOffset : ::lseek(to, 0, SEEK_CUR);
  const ssize_t n = recorder().next.copyFileRange(from, fromOffset, to, toOffset, size, flags);
  const int error = errno;
  if (n > 0) {
    std::string copied(static_cast<std::size_t>(n), '\0');
    if (::pread(to, copied.data(), copied.size(), at) == n) recordWrite(to, at, copied.data(), n);
  }
  errno = error;
  return n;
}

int ftruncate(int fd, off_t length) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.ftruncate(fd, length);
  const int error = errno;
  if (result == 0) {
    record("truncate", inodeOfFd(fd), escaped(pathOfFd(fd)), std::to_string(length),
           std::to_string(nanos(statFd(fd).st.st_mtim)));
  }
  errno = error;
  return result;
}

int fchmod(int fd, mode_t mode) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.fchmod(fd, mode);
  const int error = errno;
  if (result == 0) record("chmod", inodeOfFd(fd), escaped(pathOfFd(fd)), num(statFd(fd).st.st_mode & 07777));
  errno = error;
  return result;
}

int futimens(int fd, const struct timespec times[2]) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.futimens(fd, times);
  const int error = errno;
  if (result == 0) {
    record("utimes", inodeOfFd(fd), escaped(pathOfFd(fd)), std::to_string(nanos(statFd(fd).st.st_mtim)));
  }
  errno = error;
  return result;
}

int fsync(int fd) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.fsync(fd);
  const int error = errno;
  recordSync("fsync", fd, result);
  errno = error;
  return result;
}

int fdatasync(int fd) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.fdatasync(fd);
  const int error = errno;
  recordSync("fdatasync", fd, result);
  errno = error;
  return result;
}

int syncfs(int fd) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.syncfs(fd);
  const int error = errno;
  recordSync("syncfs", fd, result);
  errno = error;
  return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  Lock lock(recorder().mutex);
  const Stat moved = statAt(fromFolder, from);
  const Place source = placeOf(fromFolder, from);
  const Place dest = placeOf(toFolder, to);
  const int result = recorder().next.renameat2(fromFolder, from, toFolder, to, flags);
  const int error = errno;
  if (result == 0) {
    record("rename", num(moved.st.st_ino), num(source.folderInode), escaped(source.folder),
           escaped(source.name), num(dest.folderInode), escaped(dest.folder), escaped(dest.name),
           num(flags));
  }
  errno = error;
  return result;
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  Lock lock(recorder().mutex);
  const Stat linked = statAt(fromFolder, from);
  const Place dest = placeOf(toFolder, to);
  const int result = recorder().next.linkat(fromFolder, from, toFolder, to, flags);
  const int error = errno;
  if (result == 0) {
    record("link", num(linked.st.st_ino), num(dest.folderInode), escaped(dest.folder), escaped(dest.name));
  }
  errno = error;
  return result;
}

int unlinkat(int folder, const char* name, int flags) {
  Lock lock(recorder().mutex);
  const Stat gone = statAt(folder, name);
  const Place place = placeOf(folder, name);
  const int result = recorder().next.unlinkat(folder, name, flags);
  const int error = errno;
  if (result == 0) {
    record((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", num(gone.st.st_ino), num(place.folderInode),
           escaped(place.folder), escaped(place.name));
  }
  errno = error;
  return result;
}

int mkdirat(int folder, const char* name, mode_t mode) {
  Lock lock(recorder().mutex);
  const int result = recorder().next.mkdirat(folder, name, mode);
  const int error = errno;
  if (result == 0) {
    const Stat made = statAt(folder, name);
    const Place place = placeOf(folder, name);
    record("mkdir", num(made.st.st_ino), num(place.folderInode), escaped(place.folder), escaped(place.name),
           num(made.st.st_mode & 07777));
  }
  errno = error;
  return result;
}

}  // namespace

bool recordKernelCalls(const std::string& file) {
  Recorder& r = recorder();
  if (r.override) return false;  // one record per process
  r.log = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (r.log < 0) return false;
  r.override = std::make_unique<ksnfs::KernelOverride>();
  r.next = r.override->saved();
  ksnfs::KernelCalls& calls = r.override->calls();
  calls.openat = openat;
  calls.openat2 = openat2;
  calls.write = write;
  calls.pwrite = pwrite;
  calls.copyFileRange = copyFileRange;
  calls.ftruncate = ftruncate;
  calls.fchmod = fchmod;
  calls.futimens = futimens;
  calls.fsync = fsync;
  calls.fdatasync = fdatasync;
  calls.syncfs = syncfs;
  calls.renameat2 = renameat2;
  calls.linkat = linkat;
  calls.unlinkat = unlinkat;
  calls.mkdirat = mkdirat;
  return true;
}

}  // namespace ksntest
