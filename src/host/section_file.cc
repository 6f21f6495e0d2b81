// The shared lock section as a mapped file with open-file-description locks.
//
// Open-file-description locks (not classic POSIX record locks) are used
// because they belong to the open file, not to the process: closing some
// other descriptor of the same file elsewhere in the process does not drop
// them, and two opens within one process conflict just as two processes do.
#include "host/section_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/paths.h"

namespace host {
namespace {

// Closes a descriptor on every early return of open().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// One byte lock of the open file description; `wait` blocks until it is had.
// Interrupted waits are taken up again.
bool lockByte(int fd, long byte, short type, bool wait) {
  struct flock request;
  std::memset(&request, 0, sizeof request);
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = byte;
  request.l_len = 1;
  request.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The folder, opened without following a symlink, when it is a directory of
// ours that nobody else may enter.
int openPrivateFolder(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    // A folder we create ourselves is 0700 from the start; a folder found
    // there is checked below like any other.
    if (!makeFolders(folder, 0700)) return -1;
  }
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  if (::fstat(dir.get(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || !ownedByUs(st) || (st.st_mode & 077) != 0) return -1;
  return dir.release();
}

}  // namespace

std::string SectionFile::defaultPath() { return runtimeFolder() + "/" + kFileName; }

std::unique_ptr<SectionFile> SectionFile::open() { return openIn(runtimeFolder()); }

std::unique_ptr<SectionFile> SectionFile::openIn(const std::string& folder) {
  Descriptor dir(openPrivateFolder(folder));
  if (dir.get() < 0) return nullptr;
  Descriptor file(
      ::openat(dir.get(), kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return nullptr;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st)) return nullptr;

  // While we hold the opening byte nobody else can take or drop presence
  // through this path, so "no other presence" really means nobody has the
  // section open, and clearing it cannot wipe a block someone is using.
  if (!lockByte(file.get(), kOpeningByte, F_WRLCK, true)) return nullptr;
  bool first = lockByte(file.get(), kPresenceByte, F_WRLCK, false);
  if (!first && errno != EAGAIN && errno != EACCES) return nullptr;

  if (st.st_size < static_cast<off_t>(kDataSize) &&
      ::ftruncate(file.get(), static_cast<off_t>(kDataSize)) != 0)
    return nullptr;
  void* view = ::mmap(nullptr, kDataSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (view == MAP_FAILED) return nullptr;
  if (first) std::memset(view, 0, kDataSize);
  // The first opener turns its write lock into a shared one; later openers
  // join it. Both happen before the opening byte is let go.
  if (!lockByte(file.get(), kPresenceByte, F_RDLCK, false)) {
    ::munmap(view, kDataSize);
    return nullptr;
  }
  lockByte(file.get(), kOpeningByte, F_UNLCK, false);
  return std::unique_ptr<SectionFile>(new SectionFile(file.release(), static_cast<char*>(view)));
}

SectionFile::~SectionFile() {
  ::munmap(data_, kDataSize);
  ::close(fd_);  // drops the presence lock with the open file description
}

SectionFile::ExclusiveScope::ExclusiveScope(const SectionFile& section)
    : fd_(section.fd_), held_(lockByte(fd_, kExclusiveByte, F_WRLCK, true)) {
  // Should the lock ever be refused (no lock memory left), the step runs
  // without it rather than not at all: the section is still better than none.
}

SectionFile::ExclusiveScope::~ExclusiveScope() {
  if (held_) lockByte(fd_, kExclusiveByte, F_UNLCK, false);
}

}  // namespace host
