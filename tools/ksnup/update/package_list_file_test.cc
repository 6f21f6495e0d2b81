// The package list reader over bytes in memory: its records against the
// library's reader on the same bytes, the lines it reports (cut, not ended
// in CR LF), and the rule for package names.
#include "update/package_list_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ksnup/engine.h"

namespace {

using Record = std::tuple<int32_t, int32_t, std::string>;  // result, kind, name

// An unlinked temporary file of the given bytes, read from its start: the
// library's reader takes a descriptor.
class BytesFile {
 public:
  // The name is unlinked right after creation, so the file lives only as long as the descriptor
  // and the destructor's close frees it. The write leaves the offset at the end, hence the seek
  // back: the readers start at the descriptor's current position.
  explicit BytesFile(const std::string& bytes) {
    char path[] = "/tmp/ksnup-pkglist-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd_, 0, SEEK_SET);
  }
  ~BytesFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Collects what the library's reader answers until its first 0. The buffer has limit + 1 bytes
// because a line may fill the indices 0 to limit.
std::vector<Record> libraryRecords(const std::string& bytes, int32_t limit) {
  BytesFile file(bytes);
  std::vector<char> buffer(static_cast<std::size_t>(limit) + 1);
  std::vector<Record> out;
  int32_t kind = -1;
  while (int32_t result = readPackageListRecord(file.fd(), buffer.data(), limit, &kind)) {
    out.emplace_back(result, kind, std::string(buffer.data()));  // a C text, up to its NUL
  }
  return out;
}

std::vector<Record> readerRecords(update::PackageListReader& reader) {
  std::vector<Record> out;
  std::string name;
  int32_t kind = -1;
  while (int32_t result = reader.next(&name, &kind)) out.emplace_back(result, kind, name);
  return out;
}

std::vector<Record> memoryRecords(const std::string& bytes, int32_t limit) {
  update::PackageListReader reader(bytes, limit);
  return readerRecords(reader);
}

TEST(PackageListReader, GivesTheLibraryReadersRecordsOnRandomLists) {
  std::mt19937 random(20261224);
  const std::vector<std::string> pieces = {"MBRF ", "DLTF ", "MBRF", "mbrf ", " ", "  ", "\r\n",
                                           "\n",    "\r",    "a",    "name.dll", "\\",  "..",
                                           "DLTF x\r\n", "MBRF sub\\file.txt\r\n", "\t",
                                           std::string("\0", 1)};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) bytes += pieces[random() % pieces.size()];
    const int32_t limit = static_cast<int32_t>(random() % 24);
    ASSERT_EQ(memoryRecords(bytes, limit), libraryRecords(bytes, limit))
        << "limit " << limit << " bytes [" << bytes << "]";
  }
}

TEST(PackageListReader, TellsTheRecordsAndTheLinesACallerMustRefuse) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t limit;
    std::vector<Record> records;
    std::vector<uint64_t> recordLines;
    uint64_t cutLine;
    uint64_t unterminatedLine;
  };
  const std::string nul("\0", 1);
  const Case cases[] = {
      {"every line ends in CR LF", "# heading\r\nMBRF a.dll\r\n\r\nDLTF old.dll\r\n", 30,
       {{10, 1, "a.dll"}, {12, 0, "old.dll"}}, {2, 4}, 0, 0},
      {"an empty list", "", 30, {}, {}, 0, 0},
      {"blanks after the keyword are dropped", "MBRF   sub\\x\r\n", 30, {{12, 1, "sub\\x"}}, {1},
       0, 0},
      {"a name ends at its NUL", "MBRF ab" + nul + "cd\r\n", 30, {{10, 1, "ab"}}, {1}, 0, 0},
      // The record rule takes the byte before LF as the CR: the name loses
      // its last byte, which is why the caller refuses such a list.
      {"a line ending in LF alone", "MBRF a.dll\r\nDLTF secret\n", 30,
       {{10, 1, "a.dll"}, {10, 0, "secre"}}, {1, 2}, 0, 2},
      {"a bare LF line", "MBRF a.dll\r\n\nMBRF b.dll\r\n", 30,
       {{10, 1, "a.dll"}, {10, 1, "b.dll"}}, {1, 3}, 0, 2},
      {"a last line without LF is no record", "MBRF a.dll\r\nDLTF b.dll\r", 30,
       {{10, 1, "a.dll"}}, {1}, 0, 2},
      {"a first line without LF", "DLTF b.dll", 30, {}, {}, 0, 1},
      {"a CR before the line's end is still no CR LF", "MBRF a\r.dll\n", 30,
       {{10, 1, "a\r.dl"}}, {1}, 0, 1},
      // The tail of a cut line reads as a line of its own and can carry a
      // record; the line stays the one the author wrote.
      {"a cut line smuggles a record", "MBRF a\r\nMBRF xxxxxxxxxxDLTF victim\r\nMBRF b\r\n", 14,
       {{6, 1, "a"}, {13, 1, "xxxxxxxx"}, {11, 0, "victim"}, {6, 1, "b"}}, {1, 2, 2, 3}, 2, 0},
      {"a line of exactly the limit is whole", "MBRF abcd\r\n", 10, {{9, 1, "abcd"}}, {1}, 0, 0},
      {"one byte more is cut", "MBRF abcde\r\n", 10, {{9, 1, "abcd"}}, {1}, 1, 0},
  };
  for (const Case& c : cases) {
    update::PackageListReader reader(c.bytes, c.limit);
    EXPECT_EQ(reader.firstUnterminatedLine(), c.unterminatedLine) << c.what << " (before reading)";
    std::vector<Record> records;
    std::vector<uint64_t> lines;
    std::string name;
    int32_t kind = -1;
    while (int32_t result = reader.next(&name, &kind)) {
      records.emplace_back(result, kind, name);
      lines.push_back(reader.recordLine());
    }
    EXPECT_EQ(records, c.records) << c.what;
    EXPECT_EQ(lines, c.recordLines) << c.what;
    EXPECT_EQ(reader.firstCutLine(), c.cutLine) << c.what;
    EXPECT_EQ(reader.firstUnterminatedLine(), c.unterminatedLine) << c.what;
    EXPECT_EQ(records, libraryRecords(c.bytes, c.limit)) << c.what << " (the library's rule)";
  }
}

// The lines the record rule passes over without a word: each one that holds
// more than blanks is kept with its line, so the plan can name it.
TEST(PackageListReader, KeepsTheLinesThatCarryNoRecord) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<uint64_t, std::string>> unknown;
  };
  const Case cases[] = {
      {"records and empty lines only", "MBRF a.dll\r\n\r\n  \r\nDLTF b.dll\r\n", {}},
      {"an unknown keyword and a lower-case one",
       "MBRF a.dll\r\nXXXX b.dll\r\nmbrf c.dll\r\nDLTF d.dll\r\n",
       {{2, "XXXX b.dll"}, {3, "mbrf c.dll"}}},
      {"a keyword without its blank", "MBRF\r\nDLTFx.dll\r\n", {{1, "MBRF"}, {2, "DLTFx.dll"}}},
      {"a heading", "# the help files\r\nMBRF a.dll\r\n", {{1, "# the help files"}}},
  };
  for (const Case& c : cases) {
    update::PackageListReader reader(c.bytes, update::kPackageLineLimit);
    std::string name;
    int32_t kind = -1;
    while (reader.next(&name, &kind) != 0) {
    }
    std::vector<std::pair<uint64_t, std::string>> unknown;
    for (const update::UnknownLine& u : reader.unknownLines()) unknown.emplace_back(u.line, u.text);
    EXPECT_EQ(unknown, c.unknown) << c.what;
  }
}

TEST(PackageListReader, NamesThatLeaveTheirFolderAreRefused) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // A ".." between separators is refused even where the path would end up inside again
  // ("sub/../x"), while "..file" is an ordinary name. A colon is refused wherever it stands, and
  // so is an empty last part ("sub\").
  const Case cases[] = {
      {"app.dll", true},          {"sub\\app.dll", true},   {"sub/app.dll", true},
      {"name with blanks  ", true}, {"..file", true},       {"", false},
      {"..\\escape", false},      {"sub\\..\\..\\x", false}, {"sub/../x", false},
      {"\\root", false},          {"/etc/passwd", false},   {"C:\\Windows\\x", false},
      {"D:x", false},             {"file:stream", false},   {".\\x", false},
      {"sub\\", false},           {"..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::packageNameProblem(c.name).empty(), c.accepted) << "[" << c.name << "]";
  }
}

}  // namespace
