// Fuzzes readPackageListRecord: the first two bytes choose the line limit,
// the rest is the package list. The list is read from a memory file (block
// reading), from a pipe (byte reading) and by the update program's reader
// over the bytes in memory (package_list_file.h); all three must give the
// same records, the file's position must only grow and stand within the
// file, and every record must keep to the buffer of exactly lineLimit + 1
// bytes, which AddressSanitizer watches.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ksnup/engine.h"
#include "update/package_list_file.h"

namespace {

struct Record {
  int32_t result;
  int32_t kind;
  std::string name;
  bool operator==(const Record&) const = default;
};

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<Record> readAll(int fd, int32_t lineLimit, std::size_t fileSize, bool seekable) {
  std::vector<Record> records;
  off_t previous = 0;
  for (;;) {
    std::vector<char> buffer(static_cast<std::size_t>(lineLimit) + 1);
    int32_t kind = -7;
    int32_t result = readPackageListRecord(fd, buffer.data(), lineLimit, &kind);
    if (seekable) {
      off_t position = lseek(fd, 0, SEEK_CUR);
      check(position >= previous && static_cast<std::size_t>(position) <= fileSize);
      // Every call but the last consumes at least one line.
      check(result == 0 || position > previous);
      previous = position;
    }
    if (result == 0) {
      check(kind == -7);
      return records;
    }
    check(kind == 0 || kind == 1);
    check(result >= 3 && result <= lineLimit - 1);
    const std::size_t nameLength = strnlen(buffer.data(), buffer.size());
    check(nameLength < buffer.size());
    check(nameLength == 0 || nameLength <= static_cast<std::size_t>(result) - 5);
    records.push_back({result, kind, std::string(buffer.data(), nameLength)});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int32_t lineLimit = static_cast<int32_t>((data[0] | (data[1] << 8)) % 2048);
  const char* contents = reinterpret_cast<const char*>(data + 2);
  const std::size_t length = size - 2;
  if (length > 60000) return 0;  // what a pipe holds without a writer thread

  int file = memfd_create("package-list", MFD_CLOEXEC);
  check(file >= 0);
  check(write(file, contents, length) == static_cast<ssize_t>(length));
  check(lseek(file, 0, SEEK_SET) == 0);
  std::vector<Record> fromFile = readAll(file, lineLimit, length, true);
  close(file);

  int fds[2];
  check(pipe(fds) == 0);
  check(write(fds[1], contents, length) == static_cast<ssize_t>(length));
  close(fds[1]);
  std::vector<Record> fromPipe = readAll(fds[0], lineLimit, length, false);
  close(fds[0]);

  check(fromFile == fromPipe);

  const std::string_view bytes(contents, length);
  std::vector<Record> inMemory;
  update::PackageListReader reader(bytes, lineLimit);
  std::string name;
  int32_t kind = -7;
  while (int32_t result = reader.next(&name, &kind)) inMemory.push_back({result, kind, name});
  check(inMemory == fromFile);
  // A list every line of which ends in CR LF is empty or ends in CR LF, and
  // the line named is one the list has.
  const uint64_t unterminated = reader.firstUnterminatedLine();
  const auto lineFeeds = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  check(unterminated != 0 || bytes.empty() || bytes.ends_with("\r\n"));
  check(unterminated <= lineFeeds + 1);
  return 0;
}
