// The shared lock section as a file read and written in place, with
// open-file-description locks.
//
// Open-file-description locks (not classic POSIX record locks) are used
// because they belong to the open file, not to the process: closing some
// other descriptor of the same file elsewhere in the process does not drop
// them, and two opens within one process conflict just as two processes do.
//
// Nothing here can raise a signal: no mapping (SIGBUS), and no write or
// allocation past the process's file size limit (SIGXFSZ), which is checked
// before each one.
#include "host/section_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/error_text.h"
#include "host/paths.h"
#include "host/file_io.h"
#include "host/system_calls.h"

namespace host {
namespace {

// Closes a descriptor on every early return of open().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) systemCalls().close(fd_);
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

bool ownedByUs(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Records why the section is unavailable.
void refuse(std::string* whyNot, const std::string& reason) {
  if (whyNot != nullptr) *whyNot = reason;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// False (with the reason) when the process may not write `size` bytes from
// the file's start without the kernel ending it with SIGXFSZ.
bool withinFileSizeLimit(std::size_t size, int* error) {
  struct rlimit limit;
  if (systemCalls().getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= size)
    return true;
  if (error != nullptr) *error = EFBIG;
  return false;
}

// The parent of the section's folder must be a folder of ours that others
// cannot write to, or someone else could put a run/ folder of theirs there.
bool parentIsOurs(const std::string& parent, std::string* whyNot) {
  if (!makeFolders(parent, 0700)) {
    refuse(whyNot, "the folder " + parent + " cannot be created: " + describeError(errno));
    return false;
  }
  struct stat st;
  if (systemCalls().stat(parent.c_str(), &st) != 0) {
    refuse(whyNot, "the folder " + parent + " cannot be read: " + describeError(errno));
    return false;
  }
  if (!ownedByUs(st)) {
    refuse(whyNot, "the folder " + parent + " belongs to another user");
    return false;
  }
  if ((st.st_mode & 022) != 0) {
    refuse(whyNot, "the folder " + parent + " can be written by other users (mode " +
                       octal(st.st_mode) + ")");
    return false;
  }
  return true;
}

// The folder, opened without following a symlink, when it is a directory of
// ours that nobody else may enter.
int openPrivateFolder(const std::string& folder, std::string* whyNot) {
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !parentIsOurs(folder.substr(0, slash), whyNot))
    return -1;
  struct stat st;
  bool created = false;
  if (systemCalls().lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    // A folder we create ourselves is 0700 from the start; a folder found
    // there is checked below like any other.
    if (systemCalls().mkdir(folder.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      refuse(whyNot, "the folder " + folder + " cannot be created: " + describeError(errno));
      return -1;
    }
  }
  Descriptor dir(systemCalls().open(folder.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (dir.get() < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR)
      refuse(whyNot, folder + " is not a folder (a symbolic link or a file is in its place)");
    else
      refuse(whyNot, "the folder " + folder + " cannot be opened: " + describeError(error));
    return -1;
  }
  if (systemCalls().fstat(dir.get(), &st) != 0) {
    refuse(whyNot, "the folder " + folder + " cannot be read: " + describeError(errno));
    return -1;
  }
  // A umask may have taken bits off a folder we just made.
  if (created && ownedByUs(st) && (st.st_mode & 07777) != 0700 &&
      systemCalls().fchmod(dir.get(), 0700) == 0)
    st.st_mode = (st.st_mode & ~07777) | 0700;
  if (!ownedByUs(st)) {
    refuse(whyNot, "the folder " + folder + " belongs to another user");
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    refuse(whyNot, "the folder " + folder + " is open to other users (mode " +
                       octal(st.st_mode) + ")");
    return -1;
  }
  return dir.release();
}

ssize_t preadFully(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        systemCalls().pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A short count without an error number is what a full device gives.
bool pwriteFully(int fd, const char* bytes, std::size_t size, off_t offset, int* error) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n =
        systemCalls().pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error != nullptr) *error = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string SectionFile::defaultFolder() { return configFolder() + "/" + kFolderName; }

std::string SectionFile::defaultPath() { return defaultFolder() + "/" + kFileName; }

std::unique_ptr<SectionFile> SectionFile::open(std::string* whyNot) {
  return openIn(defaultFolder(), whyNot);
}

std::unique_ptr<SectionFile> SectionFile::openIn(const std::string& folder, std::string* whyNot) {
  Descriptor dir(openPrivateFolder(folder, whyNot));
  if (dir.get() < 0) return nullptr;
  const std::string path = folder + "/" + kFileName;
  Descriptor file(systemCalls().openat(dir.get(), kFileName,
                                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                       0600));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ELOOP || error == EISDIR)
      refuse(whyNot, path + " is not a regular file");
    else
      refuse(whyNot, path + " cannot be opened: " + describeError(error));
    return nullptr;
  }
  struct stat st;
  if (systemCalls().fstat(file.get(), &st) != 0) {
    refuse(whyNot, path + " cannot be read: " + describeError(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(whyNot, path + " is not a regular file");
    return nullptr;
  }
  if (!ownedByUs(st)) {
    refuse(whyNot, path + " belongs to another user");
    return nullptr;
  }

  // While we hold the opening byte nobody else can take or drop presence
  // through this path, so "no other presence" really means nobody has the
  // section open, and clearing it cannot wipe a block someone is using.
  if (!lockByte(file.get(), kOpeningByte, F_WRLCK, true)) {
    refuse(whyNot, path + " cannot be locked: " + describeError(errno));
    return nullptr;
  }
  const bool first = lockByte(file.get(), kPresenceByte, F_WRLCK, false);
  if (!first && errno != EAGAIN && errno != EACCES) {
    refuse(whyNot, path + " cannot be locked: " + describeError(errno));
    return nullptr;
  }
  std::unique_ptr<SectionFile> section(new SectionFile(file.release()));
  // The first opener makes the block whole and zero. A later one takes the
  // file as the others left it: should it have been shrunk, each step
  // reports that, and extending it here would make a lost holder look free.
  if (first) {
    int error = 0;
    if (section->clear(&error) != Io::kDone) {
      if (error == EFBIG)
        refuse(whyNot, "the file size limit of the process is below the section's " +
                           std::to_string(kDataSize) + " bytes");
      else
        refuse(whyNot, path + " cannot be written: " + describeError(error));
      return nullptr;
    }
  }
  // The first opener turns its write lock into a shared one; later openers
  // join it. Both happen before the opening byte is let go.
  if (!lockByte(section->fd_, kPresenceByte, F_RDLCK, false)) {
    refuse(whyNot, path + " cannot be locked: " + describeError(errno));
    return nullptr;
  }
  lockByte(section->fd_, kOpeningByte, F_UNLCK, false);
  return section;
}

SectionFile::~SectionFile() {
  systemCalls().close(fd_);  // drops the presence lock with the open file description
}

SectionFile::Io SectionFile::checkIntact(int* error) const {
  struct stat st;
  if (systemCalls().fstat(fd_, &st) != 0) {
    if (error != nullptr) *error = errno;
    return Io::kFailed;
  }
  if (st.st_nlink == 0) return Io::kRemoved;
  if (st.st_size < static_cast<off_t>(kDataSize)) return Io::kShrunk;
  return Io::kDone;
}

SectionFile::Io SectionFile::read(char* out, int* error) const {
  if (Io state = checkIntact(error); state != Io::kDone) return state;
  ssize_t n = preadFully(fd_, out, kDataSize, 0);
  if (n < 0) {
    if (error != nullptr) *error = errno;
    return Io::kFailed;
  }
  // Shrunk between the check and the read.
  return static_cast<std::size_t>(n) < kDataSize ? Io::kShrunk : Io::kDone;
}

SectionFile::Io SectionFile::write(std::size_t offset, const char* bytes, std::size_t size,
                                   int* error) const {
  if (offset > kDataSize || size > kDataSize - offset) {
    if (error != nullptr) *error = EINVAL;
    return Io::kFailed;
  }
  if (Io state = checkIntact(error); state != Io::kDone) return state;
  if (!withinFileSizeLimit(kDataSize, error)) return Io::kFailed;
  return pwriteFully(fd_, bytes, size, static_cast<off_t>(offset), error) ? Io::kDone
                                                                          : Io::kFailed;
}

SectionFile::Io SectionFile::clear(int* error) const {
  if (Io state = checkIntact(error); state == Io::kRemoved || state == Io::kFailed) return state;
  if (!withinFileSizeLimit(kDataSize, error)) return Io::kFailed;
  // Allocated first, so the bytes have their place on the device before
  // anyone relies on them.
  if (int failed = systemCalls().fallocate(fd_, 0, static_cast<off_t>(kDataSize)); failed != 0) {
    if (error != nullptr) *error = failed;
    return Io::kFailed;
  }
  const char zeros[kDataSize] = {};
  return pwriteFully(fd_, zeros, kDataSize, 0, error) ? Io::kDone : Io::kFailed;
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
