// Package lists as the update program reads them: the records of a list
// held in memory, and the rule for the names they carry.
//
// The update program reads each package list once into memory, checks those
// bytes against a signed manifest when the source has one, and parses the
// very same bytes here, so what is checked is what is believed.
//
// PackageListReader gives the very records that readPackageListRecord gives
// on the same bytes with the same line limit (the byte before a line's end
// is its CR; at the limit a line is cut and its tail read as a line of its
// own; a last line without LF is no line; a name ends at its first NUL).
// Because that rule takes the byte before LF as the CR whatever it is, a
// line that ends in LF alone would lose its last byte ("DLTF secret" would
// name "secre"); the reader therefore also tells the first line that does
// not end in CR LF, and where a line was cut, because the tail of a cut line
// could carry a record the list's author never wrote. A caller that refuses
// a list on either keeps every record exactly as its author wrote it.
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

// A line that holds more than blanks but no record the rule knows: the
// rule passes over it without a word, so the reader keeps it for the plan.
struct UnknownLine {
  uint64_t line = 0;  // counted from 1 by line feeds
  std::string text;   // without its CR LF
};

class PackageListReader {
 public:
  // Reads the whole list `bytes`, which must outlive the reader.
  PackageListReader(std::string_view bytes, int32_t lineLimit);

  // The next record: its line's length without CR LF (never 0), the name and
  // the kind (1 "MBRF ", 0 "DLTF "); 0 at the end of the list, as
  // readPackageListRecord answers.
  int32_t next(std::string* name, int32_t* kind);

  // The line (counted from 1 by line feeds) of the record last returned.
  uint64_t recordLine() const { return recordLine_; }
  // The first line that reached the line limit, 0 while none did.
  uint64_t firstCutLine() const { return firstCutLine_; }
  // The first line of the whole list (counted from 1 by line feeds) that
  // does not end in CR LF: one that ends in LF alone (a bare "\n" too), or a
  // last line that has bytes but no LF; 0 when every line ends in CR LF.
  // Known from the start, whatever next() has read so far.
  uint64_t firstUnterminatedLine() const { return firstUnterminatedLine_; }
  // The lines next() has passed over so far that carry no record, in order.
  const std::vector<UnknownLine>& unknownLines() const { return unknownLines_; }

 private:
  std::string_view bytes_;
  int32_t lineLimit_;
  std::size_t at_ = 0;
  uint64_t lineNumber_ = 1;  // the physical line the byte at at_ belongs to
  uint64_t recordLine_ = 0;
  uint64_t firstCutLine_ = 0;
  uint64_t firstUnterminatedLine_ = 0;
  std::vector<UnknownLine> unknownLines_;
};

// Why a name from a package list cannot be used below a source or target
// folder ("an absolute path", "climbs out with \"..\"", ...), or empty when
// it can. Both separators count, as Windows reads them.
std::string packageNameProblem(std::string_view name);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PACKAGE_LIST_FILE_H_
