// The package list reader on real files (through the drive map) and on
// pipes: records, skipped lines, cuts at the line limit, and the position
// the descriptor is left at after every call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/drive_map_fixture.h"
#include "host/file_io.h"
#include "ksnup/engine.h"
#include "support/test_env.h"

namespace {

// One call: its result, the name and kind it gave, and the position after it.
struct Step {
  int32_t result;
  std::string name;
  int32_t kind;
  off_t position;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << "{" << s.result << ", \"" << s.name << "\", " << s.kind << ", " << s.position
             << "}";
}

constexpr int32_t kUnset = 42;

// Calls the reader until it gives 0, with a buffer of exactly lineLimit + 1
// bytes on the heap so that AddressSanitizer sees any byte outside it.
std::vector<Step> readAll(int fd, int32_t lineLimit, bool trackPosition) {
  std::vector<Step> steps;
  for (int guard = 0; guard < 1000; ++guard) {
    std::vector<char> buffer(static_cast<std::size_t>(lineLimit < 0 ? 0 : lineLimit) + 1);
    int32_t kind = kUnset;
    int32_t result = readPackageListRecord(fd, buffer.data(), lineLimit, &kind);
    off_t position = trackPosition ? lseek(fd, 0, SEEK_CUR) : -1;
    steps.push_back({result, result != 0 ? std::string(buffer.data()) : "", kind, position});
    if (result == 0) break;
  }
  return steps;
}

enum class Source { kFile, kPipe };

class PackageListReaderTest : public ::testing::TestWithParam<Source> {
 protected:
  // A descriptor that reads `contents`: a file on drive C, or a pipe.
  host::FileDescriptor open(const std::string& contents) {
    if (GetParam() == Source::kFile) {
      ksntest::writeFile(c_ + "/list.txt", contents);
      return host::openExistingFile("C:\\list.txt");
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_LT(contents.size(), 65536u);  // fits the pipe, so no writer thread is needed
    EXPECT_EQ(write(fds[1], contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    close(fds[1]);
    return host::FileDescriptor(fds[0]);
  }

  bool isFile() const { return GetParam() == Source::kFile; }

  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
};

struct Case {
  const char* title;
  std::string contents;
  int32_t lineLimit;
  std::vector<Step> steps;  // positions as in a file
};

const std::string kNineteen = "DLTF    NINEBYTES  \r\n";

const Case kCases[] = {
    {"four-letter name", "MBRF ABCD\r\n", 80, {{9, "ABCD", 1, 11}, {0, "", kUnset, 11}}},
    {"blanks before and after the name", kNineteen, 80,
     {{19, "NINEBYTES  ", 0, 21}, {0, "", kUnset, 21}}},
    {"other lines are skipped in one call",
     "mbrf ABCD\r\n MBRF ABCD\r\nMBRF\r\nHEAD\r\n\r\n\nMBRF\tx\r\nDLTF x\r\nMBRF y\r\n", 80,
     {{6, "x", 0, 54}, {6, "y", 1, 62}, {0, "", kUnset, 62}}},
    {"a lone LF costs the byte before it", "MBRF ABCD\nDLTF EF\r\n", 80,
     {{8, "ABC", 1, 10}, {7, "EF", 0, 19}, {0, "", kUnset, 19}}},
    {"a last line without its LF is no record", "MBRF a\r\nMBRF b\r", 80,
     {{6, "a", 1, 8}, {0, "", kUnset, 15}}},
    {"an empty file", "", 80, {{0, "", kUnset, 0}}},
    {"a name of blanks only, or none", "MBRF    \r\nDLTF \r\n", 80,
     {{8, "", 1, 10}, {5, "", 0, 17}, {0, "", kUnset, 17}}},
    // The line ends right after the keyword: the name is empty, not what an
    // earlier, longer line left in the buffer.
    {"a line end straight after the keyword", "MBRF LONGNAME\r\nMBRF \nDLTF \n", 80,
     {{13, "LONGNAME", 1, 15}, {4, "", 1, 21}, {4, "", 0, 27}, {0, "", kUnset, 27}}},
    // At the limit the byte at index lineLimit - 1 is taken for the CR and the
    // one at lineLimit is lost; the rest of the line is a line of its own.
    {"a long line is cut at the limit", "MBRF ABCDEFGHIJ\r\nMBRF Z\r\n", 10,
     {{9, "ABCD", 1, 11}, {6, "Z", 1, 25}, {0, "", kUnset, 25}}},
    {"the rest of a cut line may be a record", "MBRF ABCDEFMBRF XY\r\n", 10,
     {{9, "ABCD", 1, 11}, {7, "XY", 1, 20}, {0, "", kUnset, 20}}},
    {"a limit that ends the line in the keyword's blank", "MBRF ABC\r\n", 4,
     {{3, "", 1, 5}, {0, "", kUnset, 10}}},
    {"a limit that ends the line at the name's first byte", "MBRF ABC\r\n", 5,
     {{4, "", 1, 6}, {0, "", kUnset, 10}}},
    {"a limit that leaves one byte of the name", "MBRF ABC\r\n", 7,
     {{6, "A", 1, 8}, {0, "", kUnset, 10}}},
    {"a limit too small for any keyword", "MBRF ABCDEFG\r\n", 3, {{0, "", kUnset, 14}}},
    {"a limit of 0 reads the file byte by byte", "MBRF A\r\n", 0, {{0, "", kUnset, 8}}},
    {"a negative limit reads nothing", "MBRF A\r\n", -1, {{0, "", kUnset, 0}}},
    {"a buffer of exactly lineLimit + 1 bytes", "DLTF 12345678\r\n", 14,
     {{13, "12345678", 0, 15}, {0, "", kUnset, 15}}},
};

TEST_P(PackageListReaderTest, Cases) {
  for (const Case& c : kCases) {
    host::FileDescriptor fd = open(c.contents);
    ASSERT_TRUE(fd.valid()) << c.title;
    std::vector<Step> steps = readAll(fd.get(), c.lineLimit, isFile());
    std::vector<Step> expected = c.steps;
    if (!isFile()) {
      for (Step& s : expected) s.position = -1;
    }
    EXPECT_EQ(steps, expected) << c.title;
  }
}

TEST_P(PackageListReaderTest, ThePositionStandsJustAfterTheConsumedLine) {
  // What a pipe still holds after a call shows what the call consumed.
  host::FileDescriptor fd = open("HEAD\r\nMBRF one\r\n\r\nDLTF two\r\nTAIL");
  std::vector<char> buffer(81);
  int32_t kind;
  ASSERT_EQ(readPackageListRecord(fd.get(), buffer.data(), 80, &kind), 8);
  std::string rest(64, '\0');
  ssize_t n = host::readFully(fd.get(), rest.data(), rest.size());
  ASSERT_GE(n, 0);
  rest.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(rest, "\r\nDLTF two\r\nTAIL");
}

TEST_P(PackageListReaderTest, ReadingStartsWhereTheCallerLeftTheFile) {
  // The caller has consumed a header of its own; the reader goes on from
  // there, and the positions it leaves count from the file's start.
  const std::string header = "HEADER MBRF no\r\n";
  host::FileDescriptor fd = open(header + "MBRF one\r\nDLTF two\r\n");
  std::string consumed(header.size(), '\0');
  ASSERT_EQ(host::readFully(fd.get(), consumed.data(), consumed.size()),
            static_cast<ssize_t>(header.size()));
  const off_t start = isFile() ? static_cast<off_t>(header.size()) : 0;
  std::vector<Step> expected = {
      {8, "one", 1, start + 10}, {8, "two", 0, start + 20}, {0, "", kUnset, start + 20}};
  if (!isFile()) {
    for (Step& s : expected) s.position = -1;
  }
  EXPECT_EQ(readAll(fd.get(), 80, isFile()), expected);
}

TEST_P(PackageListReaderTest, LinesLongerThanAReadBlock) {
  // A skipped line of 100,000 bytes is cut into pieces at the limit; none
  // starts with a keyword, and the record behind it is found.
  std::string contents = std::string(100000, 'x') + "\r\nMBRF last\r\n";
  if (!isFile()) contents = std::string(60000, 'x') + "\r\nMBRF last\r\n";
  host::FileDescriptor fd = open(contents);
  std::vector<Step> steps = readAll(fd.get(), 1000, isFile());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].result, 9);
  EXPECT_EQ(steps[0].name, "last");
  if (isFile()) {
    EXPECT_EQ(steps[0].position, static_cast<off_t>(contents.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, PackageListReaderTest,
                         ::testing::Values(Source::kFile, Source::kPipe),
                         [](const auto& info) {
                           return info.param == Source::kFile ? "File" : "Pipe";
                         });

// Block reading must give what byte reading gives, position included.
TEST(PackageListReaderEquivalenceTest, FileAndPipeAgreeOnRandomLists) {
  ksntest::TestEnvironment env;
  ksntest::DriveMap drives(env);
  const std::string c = drives.mapDrive('c');
  std::mt19937 random(20240501);
  const char* pieces[] = {"MBRF ", "DLTF ", " ", "\r", "\n", "\r\n", "A", "bc", "MBRF", "x\\y"};
  for (int round = 0; round < 200; ++round) {
    std::string contents;
    int count = static_cast<int>(random() % 400);
    for (int i = 0; i < count; ++i) contents += pieces[random() % std::size(pieces)];
    int32_t lineLimit = static_cast<int32_t>(random() % 40);

    ksntest::writeFile(c + "/list.txt", contents);
    host::FileDescriptor file = host::openExistingFile("C:\\list.txt");
    std::vector<Step> fromFile = readAll(file.get(), lineLimit, true);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    close(fds[1]);
    host::FileDescriptor pipeEnd(fds[0]);
    std::vector<Step> fromPipe;
    for (int guard = 0; guard < 1000; ++guard) {
      std::vector<char> buffer(static_cast<std::size_t>(lineLimit) + 1);
      int32_t kind = kUnset;
      int32_t result = readPackageListRecord(pipeEnd.get(), buffer.data(), lineLimit, &kind);
      fromPipe.push_back({result, result != 0 ? std::string(buffer.data()) : "", kind, -1});
      if (result == 0) break;
    }
    ASSERT_EQ(fromFile.size(), fromPipe.size()) << "round " << round;
    for (std::size_t i = 0; i < fromFile.size(); ++i) {
      Step withoutPosition = fromFile[i];
      withoutPosition.position = -1;
      EXPECT_EQ(withoutPosition, fromPipe[i]) << "round " << round << " call " << i;
    }
  }
}

TEST(PackageListReaderFailureTest, AFailedReadEndsTheList) {
  ksntest::TestEnvironment env;
  ksntest::DriveMap drives(env);
  const std::string c = drives.mapDrive('c');
  ksntest::writeFile(c + "/list.txt", "MBRF a\r\n");
  host::FileDescriptor writeOnly(::open((c + "/list.txt").c_str(), O_WRONLY | O_CLOEXEC));
  char buffer[81];
  int32_t kind = kUnset;
  EXPECT_EQ(readPackageListRecord(writeOnly.get(), buffer, 80, &kind), 0);
  EXPECT_EQ(readPackageListRecord(-1, buffer, 80, &kind), 0);
  EXPECT_EQ(readPackageListRecord(writeOnly.get(), nullptr, 80, &kind), 0);
  EXPECT_EQ(kind, kUnset);
}

}  // namespace
