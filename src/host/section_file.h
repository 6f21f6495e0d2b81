// SectionFile: the 512-byte block that every process of the user shares for
// the update lock, kept in the file KSNUP_SharedDataLock of the runtime folder
// and mapped shared into each process that opens it.
//
// The block lives as long as some process has it open: a process that opens
// it while nobody else has it open (also after a holder crashed) finds it all
// zero; a process that opens it while others have it open finds it as they
// left it. Presence is an open-file-description lock, so the kernel drops it
// when a process ends in any way, SIGKILL included.
//
// Only a folder and a file of the effective user's own are used; anything
// else (another owner, group or other access on the folder, a symlink, a file
// that is not a regular file) leaves the section unavailable, and open()
// returns null.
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

  // The file's name in the runtime folder.
  static constexpr const char* kFileName = "KSNUP_SharedDataLock";

  // Opens or creates the section in host::runtimeFolder() (creating that
  // folder with mode 0700 when it is missing). Null when unavailable.
  static std::unique_ptr<SectionFile> open();
  // The same in another folder.
  static std::unique_ptr<SectionFile> openIn(const std::string& folder);
  // Where open() keeps the section.
  static std::string defaultPath();

  ~SectionFile();
  SectionFile(const SectionFile&) = delete;
  SectionFile& operator=(const SectionFile&) = delete;

  // The kDataSize shared bytes.
  char* data() const { return data_; }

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
  SectionFile(int fd, char* data) : fd_(fd), data_(data) {}

  int fd_;
  char* data_;
};

}  // namespace host

#endif  // KSNUP_HOST_SECTION_FILE_H_
