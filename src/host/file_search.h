// Directory search in the manner of FindFirstFileA, on Windows-form paths.
//
// Two kinds of pattern are understood, the only ones the library uses: an
// exact name ("C:\dir\QPTFIDX"), and "*.*" as the last component
// ("C:\dir\*.*"), which lists every entry of the folder, "." and ".."
// included. As on Win32 a search by name never finds a drive root, a UNC
// server or a share by its own name, nor a path that ends with a backslash;
// their contents are found through "*.*". Other wildcard patterns find
// nothing. Symlinks are followed, as a Windows search sees through them.
//
// A record carries the entry's name, FILE_ATTRIBUTE_DIRECTORY for a folder
// (else FILE_ATTRIBUTE_READONLY when the owner may not write, else
// FILE_ATTRIBUTE_NORMAL), its size, and its times as FILETIMEs. Names that
// do not fit cFileName are left out of a listing.
#ifndef KSNUP_HOST_FILE_SEARCH_H_
#define KSNUP_HOST_FILE_SEARCH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "ksnup/find_data.h"

namespace host {

// A FILETIME from a host time: 100-ns ticks since 1601-01-01 UTC; times
// before 1601 give 0, times past the last tick the last tick.
FILETIME fileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// One search; the open listing is closed when the object goes.
class FileSearch {
 public:
  explicit FileSearch(std::string_view windowsPattern);
  ~FileSearch();
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  // True while the search stands on a record.
  bool found() const { return found_; }
  const WIN32_FIND_DATAA& record() const { return record_; }
  // Moves to the next record of a "*.*" search; false (and found() false)
  // at the end. An exact search has one record only.
  bool next();

 private:
  bool readNextEntry();

  void* listing_ = nullptr;  // the open DIR of a "*.*" search
  std::string folder_;       // host folder of that listing
  bool found_ = false;
  WIN32_FIND_DATAA record_{};
};

// The first record of a search, copied into `record` (when not null).
bool findFirstFile(std::string_view windowsPattern, WIN32_FIND_DATAA* record);

}  // namespace host

#endif  // KSNUP_HOST_FILE_SEARCH_H_
