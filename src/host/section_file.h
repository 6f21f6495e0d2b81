// SectionFile: the 512-byte block that every process of the user shares for
// the update lock, kept in the file run/KSNUP_SharedDataLock of the
// configuration folder, beside the store it guards.
//
// The place follows the store, not the session: two programs that write the
// same store meet the same section whatever their runtime folders say, and
// the folder is the user's own, so nobody else can make it first. The run/
// folder inside it keeps the strict check (ours, mode 0700) even when the
// configuration folder was made 0755 by hand.
//
// The block lives as long as some process has it open: a process that opens
// it while nobody else has it open (also after a holder crashed) finds it all
// zero; a process that opens it while others have it open finds it as they
// left it. Presence is an open-file-description lock, so the kernel drops it
// when a process ends in any way, SIGKILL included.
//
// The data is read and written with pread/pwrite, never mapped: a mapping
// of a file that another process shrinks, or that a full disk cannot back,
// raises SIGBUS in the process that touches it. The first opener allocates
// the 512 bytes before it uses them. A file that was shrunk or removed while
// open has lost its contents; every step then reports it as damaged, so no
// process takes a lock that another may still hold, until clear() rewrites
// it or nobody has it open any more.
//
// Only a folder and a file of the effective user's own are used; anything
// else (another owner, group or other access on the folder, a symlink, a file
// that is not a regular file) leaves the section unavailable, and open()
// returns null with the reason.
#ifndef KSNUP_HOST_SECTION_FILE_H_
#define KSNUP_HOST_SECTION_FILE_H_

#include <cstddef>
#include <memory>
#include <string>

namespace host {

class SectionFile {
 public:
  // The data bytes shared between processes.
  static constexpr std::size_t kDataSize = 512;
  // Lock bytes beyond the data (locks may lie past the end of the file, so
  // the file itself stays kDataSize bytes long):
  //   presence:  every process that has the section open holds a shared lock;
  //   opening:   held exclusively while a process decides whether it is the
  //              first and, if so, clears the data;
  //   exclusive: held by ExclusiveScope, making a read-and-write of the data
  //              one step between processes.
  static constexpr long kPresenceByte = 512;
  static constexpr long kOpeningByte = 513;
  static constexpr long kExclusiveByte = 514;

  // The folder in the configuration folder, and the file's name in it.
  static constexpr const char* kFolderName = "run";
  static constexpr const char* kFileName = "KSNUP_SharedDataLock";

  // Opens or creates the section in defaultFolder(), creating the folders
  // that are missing with mode 0700. Null when unavailable; then `whyNot`
  // (when given) says why, in words for a user.
  static std::unique_ptr<SectionFile> open(std::string* whyNot = nullptr);
  // The same in another folder (whose parent must be ours and closed to
  // writes of others).
  static std::unique_ptr<SectionFile> openIn(const std::string& folder,
                                             std::string* whyNot = nullptr);
  // Where open() keeps the section: the one place that says so.
  static std::string defaultFolder();
  static std::string defaultPath();

  ~SectionFile();
  SectionFile(const SectionFile&) = delete;
  SectionFile& operator=(const SectionFile&) = delete;

  // How a look at the data went.
  enum class Io {
    kDone,
    kShrunk,   // the file is shorter than the data: its contents are lost
    kRemoved,  // the file was removed or replaced: others meet another one
    kFailed,   // the call failed (see the error number)
  };

  // Reads the kDataSize bytes into `out`. Call inside an ExclusiveScope.
  Io read(char* out, int* error = nullptr) const;
  // Writes `size` bytes at `offset` of the data. Call inside an ExclusiveScope.
  Io write(std::size_t offset, const char* bytes, std::size_t size, int* error = nullptr) const;
  // Makes the data kDataSize zero bytes again, also after a shrink (not after
  // a removal: the file this process has is no longer the others').
  Io clear(int* error = nullptr) const;

  // Holds the exclusive byte for its lifetime, waiting for another process
  // that holds it. Threads of one process share the file's lock and do not
  // exclude each other: callers also hold a mutex of their own.
  class ExclusiveScope {
   public:
    explicit ExclusiveScope(const SectionFile& section);
    ~ExclusiveScope();
    ExclusiveScope(const ExclusiveScope&) = delete;
    ExclusiveScope& operator=(const ExclusiveScope&) = delete;

   private:
    int fd_;
    bool held_;
  };

 private:
  explicit SectionFile(int fd) : fd_(fd) {}
  // Whether the file still is the whole section this process opened.
  Io checkIntact(int* error) const;

  int fd_;
};

}  // namespace host

#endif  // KSNUP_HOST_SECTION_FILE_H_
