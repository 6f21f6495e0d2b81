// The package list reader: the next "MBRF " or "DLTF " line of a package
// list file, read from a descriptor the update program opened.
//
// A line is gathered into the caller's buffer at indices 0, 1, 2, ... and
// ends at its LF or at index lineLimit, whichever comes first; the byte
// before that end is taken for the CR. The reader keeps nothing between
// calls: the descriptor's position is the only state, and after each call
// it stands just after the last line consumed. On a descriptor that can
// seek, lines are read in blocks and the position is put back over the
// bytes read past the record, which leaves it where byte-by-byte reading
// would; a pipe cannot give bytes back and is read one byte at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/file_io.h"
#include "ksnup/engine.h"

namespace {

constexpr std::size_t kKeywordLength = 5;
constexpr int32_t kMemberKind = 1;  // "MBRF "
constexpr int32_t kDeleteKind = 0;  // "DLTF "
constexpr std::size_t kFirstBlock = 256;    // a whole record line, most of the time
constexpr std::size_t kLargestBlock = 16384;

// Turns the line that ends at index `stop` into a record when it is one:
// the name goes to the start of the buffer and the line's length without its
// CR LF is returned; 0 when the line is no record.
int32_t finishLine(char* buffer, int32_t stop, int32_t* recordKind) {
  // All five bytes of the keyword must belong to this line; bytes behind the
  // line's end are left over from an earlier one.
  if (stop < static_cast<int32_t>(kKeywordLength) - 1) return 0;
  int32_t kind;
  if (std::memcmp(buffer, "MBRF ", kKeywordLength) == 0) {
    kind = kMemberKind;
  } else if (std::memcmp(buffer, "DLTF ", kKeywordLength) == 0) {
    kind = kDeleteKind;
  } else {
    return 0;
  }
  int32_t length = stop - 1;  // the byte before the line end is the CR, whatever it holds
  // The name lies between the keyword and the CR; when the line ends at or
  // before the keyword's end it is empty, never bytes from outside the line.
  int32_t begin = static_cast<int32_t>(kKeywordLength);
  while (begin < length && buffer[begin] == ' ') ++begin;
  int32_t nameLength = length > begin ? length - begin : 0;
  std::memmove(buffer, buffer + begin, static_cast<std::size_t>(nameLength));
  buffer[nameLength] = '\0';
  if (recordKind != nullptr) *recordKind = kind;
  return length;
}

int32_t readByBytes(int fd, char* buffer, int32_t lineLimit, int32_t* recordKind) {
  for (;;) {
    int32_t index = 0;
    for (;;) {
      char byte;
      if (host::readSome(fd, &byte, 1) != 1) return 0;  // a begun line is dropped
      buffer[index] = byte;
      if (byte == '\n' || index >= lineLimit) break;
      ++index;
    }
    if (int32_t result = finishLine(buffer, index, recordKind)) return result;
  }
}

int32_t readByBlocks(int fd, char* buffer, int32_t lineLimit, int32_t* recordKind) {
  char block[kLargestBlock];
  std::size_t want = kFirstBlock;
  // Where the next byte of the current line goes; wide enough to pass
  // lineLimit by one even at the largest limit.
  int64_t index = 0;
  for (;;) {
    ssize_t got = host::readSome(fd, block, want);
    if (got <= 0) return 0;  // the end of the file or a failed read; the position is already there
    std::size_t size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at < size;) {
      // The line may still fill indices index..lineLimit.
      std::size_t room = static_cast<std::size_t>(lineLimit - index) + 1;
      std::size_t span = size - at < room ? size - at : room;
      const void* lineEnd = std::memchr(block + at, '\n', span);
      std::size_t take =
          lineEnd != nullptr ? static_cast<const char*>(lineEnd) - (block + at) + 1 : span;
      std::memcpy(buffer + index, block + at, take);
      at += take;
      index += static_cast<int64_t>(take);
      if (lineEnd == nullptr && index <= lineLimit) break;  // the line goes on in the next block
      if (int32_t result = finishLine(buffer, static_cast<int32_t>(index - 1), recordKind)) {
        if (at < size) host::movePosition(fd, -static_cast<int64_t>(size - at));
        return result;
      }
      index = 0;
    }
    if (want < kLargestBlock) want *= 2;
  }
}

}  // namespace

int32_t readPackageListRecord(int fd, char* buffer, int32_t lineLimit, int32_t* recordKind) {
  // A negative limit leaves no byte of the buffer to fill.
  if (buffer == nullptr || lineLimit < 0) return 0;
  if (host::canSeek(fd)) return readByBlocks(fd, buffer, lineLimit, recordKind);
  return readByBytes(fd, buffer, lineLimit, recordKind);
}
