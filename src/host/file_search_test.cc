// Searches by exact name and by "*.*" through the drive map, and the
// records they give.
#include "host/file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "host/drive_map_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Checks the conversion of host times to FILETIMEs, then searches a small tree through the drive
// map. ticksOf joins the two 32-bit halves so that times compare as one number. SetUp fills the
// folders behind drive C and a UNC share, whose paths the member initialisers have already made.
// Tests of single names use findFirstFile, while those of whole folders collect names through
// listing.
uint64_t ticksOf(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(c_ + "/dir/sub");
    ksntest::writeFile(c_ + "/dir/file.txt", "hello");
    fs::create_directories(share_ + "/inside");
  }

  std::set<std::string> listing(const std::string& pattern) {
    std::set<std::string> names;
    // The constructor already stands on the first record, so found() is asked before next(); a
    // folder that cannot be listed gives an empty set.
    for (host::FileSearch search(pattern); search.found(); search.next())
      names.insert(search.record().cFileName);
    return names;
  }

  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
  std::string share_ = drives_.makeShare("server", "share");
};

TEST(FileTimeTest, TicksSince1601) {
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(0, 0)), 116444736000000000u);
  // One second is 10,000,000 ticks and 999,999,999 ns are 9,999,999 more; the odd 99 ns are cut
  // off.
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(1, 999999999)), 116444736000000000u + 19999999u);
  // The first moment of 1601 is tick 0, the same value that earlier times are held to.
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(-11644473600, 0)), 0u);
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(-11644473601, 0)), 0u);
}

// Some file systems (tmpfs) keep any 64-bit time a file is given. A moment
// past the last tick a FILETIME holds stays the latest time there is: it
// never wraps round to an early one, nor overflows on the way.
TEST(FileTimeTest, MomentsPastTheLastTickStayTheLatest) {
  constexpr uint64_t kLastTick = ~uint64_t{0};
  // 1,844,674,407,370 seconds after 1601 is the last whole second that fits.
  constexpr int64_t kLastSecond = 1844674407370 - 11644473600;
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(kLastSecond, 0)), uint64_t{1844674407370} * 10000000u);
  // After the last whole second 9,551,615 ticks remain, fewer than the 9,999,999 asked for, so the
  // fraction alone passes the end.
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(kLastSecond, 999999999)), kLastTick);
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(kLastSecond + 1, 0)), kLastTick);
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(2000000000000, 0)), kLastTick);
  EXPECT_EQ(ticksOf(host::fileTimeFromUnix(INT64_MAX, 999999999)), kLastTick);
}

TEST_F(FileSearchTest, AFileByItsNameGivesItsRecord) {
  // utimensat takes the access time first, then the modification time.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (c_ + "/dir/file.txt").c_str(), times, 0), 0);
  WIN32_FIND_DATAA record;
  ASSERT_TRUE(host::findFirstFile("C:\\dir\\file.txt", &record));
  EXPECT_STREQ(record.cFileName, "file.txt");
  EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(record.nFileSizeHigh, 0u);
  EXPECT_EQ(record.nFileSizeLow, 5u);
  // 123,456,789 ns are 1,234,567 whole ticks.
  EXPECT_EQ(ticksOf(record.ftLastWriteTime), (1234567890ull + 11644473600ull) * 10000000ull + 1234567u);
  EXPECT_EQ(ticksOf(record.ftLastAccessTime), (1000000000ull + 11644473600ull) * 10000000ull);

  ASSERT_TRUE(host::findFirstFile("c:\\DIR\\..\\dir\\sub", &record) == false);
  ASSERT_TRUE(host::findFirstFile("c:\\dir\\sub", &record));
  EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);

  // Only the owner's write bit decides FILE_ATTRIBUTE_READONLY, so taking it away is enough.
  fs::permissions(c_ + "/dir/file.txt", fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(host::findFirstFile("C:\\dir\\file.txt", &record));
  EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
}

TEST_F(FileSearchTest, WhatASearchByNameDoesNotFind) {
  // "*.*" is the only wildcard understood, so "*", "file.*" and "fil?.txt" find nothing even where
  // a file would match.
  for (const char* pattern : {
           "C:\\dir\\missing", "C:\\dir\\", "C:\\dir\\sub\\", "C:\\", "C:", "D:\\dir",
           "C:\\dir\\file.*", "C:\\dir\\*", "C:\\dir\\fil?.txt", "\\\\server\\share",
           "\\\\server", "\\\\server\\*.*", "\\\\other\\share\\*.*", "C:\\dir\\file.txt\\x",
       }) {
    EXPECT_FALSE(host::findFirstFile(pattern, nullptr)) << pattern;
  }
}

TEST_F(FileSearchTest, StarDotStarListsEveryEntryWithTheDots) {
  EXPECT_EQ(listing("C:\\dir\\*.*"), (std::set<std::string>{".", "..", "file.txt", "sub"}));
  EXPECT_EQ(listing("\\\\server\\share\\*.*"), (std::set<std::string>{".", "..", "inside"}));
  EXPECT_EQ(listing("C:\\dir\\sub\\*.*"), (std::set<std::string>{".", ".."}));
  EXPECT_TRUE(listing("C:\\*.*").count("dir"));
  // opendir fails on a regular file, which leaves the search without a record.
  EXPECT_TRUE(listing("C:\\dir\\file.txt\\*.*").empty());
  EXPECT_TRUE(listing("C:\\missing\\*.*").empty());
}

TEST_F(FileSearchTest, ADanglingSymlinkIsStillListed) {
  fs::create_symlink(c_ + "/nowhere", c_ + "/dir/sub/broken");
  EXPECT_EQ(listing("C:\\dir\\sub\\*.*"), (std::set<std::string>{".", "..", "broken"}));
  // A search by name follows the link with stat and fails, whereas a listing falls back to the
  // link itself.
  EXPECT_FALSE(host::findFirstFile("C:\\dir\\sub\\broken", nullptr));
}

}  // namespace
