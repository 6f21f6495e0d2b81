// Package lists as the update program reads them: the records of a list
// through a buffered reader, and the rule for the names they carry.
//
// PackageListReader gives the very records that readPackageListRecord gives
// on the same bytes with the same line limit (the byte before a line's end
// is its CR; at the limit a line is cut and its tail read as a line of its
// own; a last line without LF is no line; a name ends at its first NUL), but
// reads the file in blocks: the update program needs no file position after
// each line. It also tells where
// a line was cut, because the tail of a cut line could carry a record the
// list's author never wrote.
#ifndef KSNUP_TOOLS_UPDATE_PACKAGE_LIST_FILE_H_
#define KSNUP_TOOLS_UPDATE_PACKAGE_LIST_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// The line limit the update program reads package lists with: a line may
// fill buffer indices 0 to 1023.
inline constexpr int32_t kPackageLineLimit = 1023;

class PackageListReader {
 public:
  PackageListReader(int fd, int32_t lineLimit);

  // The next record: its line's length without CR LF (never 0), the name and
  // the kind (1 "MBRF ", 0 "DLTF "); 0 at the end of the file or when a read
  // fails, as readPackageListRecord answers.
  int32_t next(std::string* name, int32_t* kind);

  // The line (counted from 1 by line feeds) of the record last returned.
  uint64_t recordLine() const { return recordLine_; }
  // The first line that reached the line limit, 0 while none did.
  uint64_t firstCutLine() const { return firstCutLine_; }
  // True when the end came from a failed read rather than the file's end.
  bool readFailed() const { return readFailed_; }

 private:
  bool nextByte(char* byte);

  int fd_;
  int32_t lineLimit_;
  std::vector<char> line_;
  std::vector<char> block_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool readFailed_ = false;
  uint64_t line_number_ = 1;  // the physical line the next byte belongs to
  uint64_t recordLine_ = 0;
  uint64_t firstCutLine_ = 0;
};

// Why a name from a package list cannot be used below a source or target
// folder ("an absolute path", "climbs out with \"..\"", ...), or empty when
// it can. Both separators count, as Windows reads them.
std::string packageNameProblem(std::string_view name);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PACKAGE_LIST_FILE_H_
