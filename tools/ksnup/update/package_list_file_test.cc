// The buffered package list reader against the library's reader, and the
// rule for package names.
#include "package_list_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ksnup/engine.h"

namespace {

using Record = std::tuple<int32_t, int32_t, std::string>;  // result, kind, name

// A pipe-free file of the given bytes, read from its start.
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

// Builds the same list through the class under test. Each helper opens a file of its own, so
// neither reader moves the other's offset.
std::vector<Record> bufferedRecords(const std::string& bytes, int32_t limit) {
  BytesFile file(bytes);
  update::PackageListReader reader(file.fd(), limit);
  std::vector<Record> out;
  std::string name;
  int32_t kind = -1;
  while (int32_t result = reader.next(&name, &kind)) out.emplace_back(result, kind, name);
  return out;
}

TEST(PackageListReader, GivesTheLibraryReadersRecordsOnRandomLists) {
  // A fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20261224);
  // Whole and broken record marks, lone CR and LF, blanks and a NUL, so that joining them at
  // random hits the edge cases. The NUL needs the constructor with a length, since a plain literal
  // would end before it.
  const std::vector<std::string> pieces = {"MBRF ", "DLTF ", "MBRF", "mbrf ", " ", "  ", "\r\n",
                                           "\n",    "\r",    "a",    "name.dll", "\\",  "..",
                                           "DLTF x\r\n", "MBRF sub\\file.txt\r\n", "\t",
                                           std::string("\0", 1)};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) bytes += pieces[random() % pieces.size()];
    // Limits of 0 to 23 are close to the length of the pieces (the longest has 19 bytes), so many
    // lines get cut.
    const int32_t limit = static_cast<int32_t>(random() % 24);
    ASSERT_EQ(bufferedRecords(bytes, limit), libraryRecords(bytes, limit))
        << "limit " << limit << " bytes [" << bytes << "]";
  }
}

TEST(PackageListReader, TellsTheLineOfEachRecordAndTheFirstCutLine) {
  const std::string bytes =
      "# heading\r\nMBRF a.dll\r\n\r\nDLTF " + std::string(40, 'x') + "DLTF evil\r\nMBRF b\r\n";
  BytesFile file(bytes);
  update::PackageListReader reader(file.fd(), 30);
  std::string name;
  int32_t kind = -1;
  ASSERT_NE(reader.next(&name, &kind), 0);
  EXPECT_EQ(name, "a.dll");
  EXPECT_EQ(reader.recordLine(), 2u);
  EXPECT_EQ(reader.firstCutLine(), 0u);
  while (reader.next(&name, &kind) != 0) {
  }
  EXPECT_EQ(reader.firstCutLine(), 4u);  // the long line, whose tail would read as a record
  EXPECT_FALSE(reader.readFailed());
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
