// Directory path creation on drive C and on a share through the drive map,
// and the UNC path test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/drive_map_fixture.h"
#include "ksnup/engine.h"
#include "ksnup/engine/engine_test_support.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ksntest::LoggedMessage;

class DirectoryPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ksntest::useTestCatalog(env_); }

  // Every entry below a host folder, as relative paths.
  static std::set<std::string> tree(const std::string& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      entries.insert(fs::relative(entry.path(), folder).string());
    return entries;
  }

  std::vector<LoggedMessage> logged() const { return ksntest::loggedMessages(env_); }

  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
};

TEST(UncPathTest, TwoBackslashesAndMore) {
  struct Case {
    const char* path;
    int32_t result;
  } cases[] = {
      {"\\\\server\\share", 1}, {"\\\\s", 1}, {"\\\\\\", 1}, {"\\\\", 0},
      {"\\server", 0},          {"C:\\a", 0}, {"", 0},       {"\\", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(isUncPath(c.path), c.result) << c.path;
  EXPECT_EQ(isUncPath(nullptr), 0);
}

TEST_F(DirectoryPathTest, CreatesTheDirectoriesBeforeTheLastBackslash) {
  EXPECT_EQ(createDirectoryPath("C:\\a\\b\\file.txt"), 1);
  EXPECT_EQ(tree(c_), (std::set<std::string>{"a", "a/b"}));
  EXPECT_EQ(createDirectoryPath("C:\\a\\b\\c\\"), 1);  // the trailing backslash makes c a directory
  EXPECT_EQ(tree(c_), (std::set<std::string>{"a", "a/b", "a/b/c"}));
  // The second time everything exists: nothing is made or recorded.
  EXPECT_EQ(createDirectoryPath("C:\\a\\b\\c\\"), 1);
  EXPECT_EQ(tree(c_), (std::set<std::string>{"a", "a/b", "a/b/c"}));
  // An empty component is a directory that exists (found through its contents).
  EXPECT_EQ(createDirectoryPath("C:\\a\\\\d\\"), 1);
  EXPECT_TRUE(fs::is_directory(c_ + "/a/d"));
  EXPECT_TRUE(logged().empty());
}

TEST_F(DirectoryPathTest, ShortPathsAndPathsWithoutAFurtherBackslash) {
  struct Case {
    const char* path;
    int32_t result;
  } cases[] = {
      {"C:\\", 0},          {"C:", 0},         {"", 0},           {"abc", 0},
      {"C:\\a", 1},         {"C:\\dir.txt", 1}, {"\\\\server", 1}, {"\\\\server\\share", 1},
      {"\\\\server\\share\\", 0},
  };
  // No UNC root exists: a share alone is never touched, one with a path
  // behind it is examined and cannot be made.
  for (const Case& c : cases) EXPECT_EQ(createDirectoryPath(c.path), c.result) << c.path;
  EXPECT_TRUE(tree(c_).empty());
  EXPECT_EQ(logged(), (std::vector<LoggedMessage>{{"-", "cannot create <\\\\server\\share>"}}));
}

TEST_F(DirectoryPathTest, OnAShare) {
  const std::string share = drives_.makeShare("server", "share");
  EXPECT_EQ(createDirectoryPath("\\\\server\\share\\x\\y\\"), 1);
  EXPECT_EQ(tree(share), (std::set<std::string>{"x", "x/y"}));
  EXPECT_EQ(createDirectoryPath("\\\\server\\missing\\x\\"), 0);
  EXPECT_EQ(createDirectoryPath("\\\\nobody\\share\\x\\"), 0);
  EXPECT_FALSE(fs::exists(drives_.mapUnc() + "/server/missing"));
  EXPECT_EQ(logged(), (std::vector<LoggedMessage>{{"-", "cannot create <\\\\server\\missing>"},
                                                  {"-", "cannot create <\\\\nobody\\share>"}}));
}

TEST_F(DirectoryPathTest, AFileInTheWayStopsTheWalkSilently) {
  fs::create_directories(c_ + "/a");
  ksntest::writeFile(c_ + "/a/file", "x");
  EXPECT_EQ(createDirectoryPath("C:\\a\\file\\sub\\f"), 0);
  EXPECT_EQ(tree(c_), (std::set<std::string>{"a", "a/file"}));
  EXPECT_TRUE(logged().empty());
}

TEST_F(DirectoryPathTest, AMissingDriveCannotBeWrittenTo) {
  EXPECT_EQ(createDirectoryPath("D:\\a\\b\\"), 0);
  EXPECT_EQ(createDirectoryPath("C:\\a\\..\\..\\b\\"), 0);  // ".." is no way out of the drive
  EXPECT_EQ(logged(), (std::vector<LoggedMessage>{{"-", "cannot create <D:\\a>"},
                                                  {"-", "cannot create <C:\\a\\..>"}}));
  EXPECT_EQ(tree(c_), (std::set<std::string>{"a"}));
}

TEST_F(DirectoryPathTest, ADoubleByteCharacterEndingInABackslashIsOneName) {
  // 0x95 0x5C is one Shift-JIS character; its second byte is no separator.
  const std::string name("\x95\x5C" "dir", 5);
  setenv("KSN_ACP", "932", 1);
  EXPECT_EQ(createDirectoryPath(ConfigString("C:\\" + name + "\\f")), 1);
  EXPECT_EQ(tree(c_), (std::set<std::string>{name}));
  // In a single-byte code page the same bytes are two directories.
  setenv("KSN_ACP", "1252", 1);
  EXPECT_EQ(createDirectoryPath(ConfigString("C:\\" + name + "\\f")), 1);
  EXPECT_EQ(tree(c_), (std::set<std::string>{name, "\x95", "\x95/dir"}));
  unsetenv("KSN_ACP");
}

TEST_F(DirectoryPathTest, ADoubleByteServerNameEndsAtTheRealBackslash) {
  // The server name "\x95\x5C" "srv" holds a trail byte 0x5C: the share is
  // the component after it, not "srv".
  const std::string server("\x95\x5C" "srv", 5);
  const std::string share = drives_.makeShare(server, "share");
  setenv("KSN_ACP", "932", 1);
  EXPECT_EQ(createDirectoryPath(ConfigString("\\\\" + server + "\\share\\d\\")), 1);
  unsetenv("KSN_ACP");
  EXPECT_EQ(tree(share), (std::set<std::string>{"d"}));
  EXPECT_TRUE(logged().empty());
}

TEST_F(DirectoryPathTest, APrefixMustFitThePathBuffer) {
  const std::string a(100, 'a'), b(100, 'b');
  const std::string fits = "C:\\" + a + "\\" + b + "\\" + std::string(54, 'c');  // 259 bytes
  ASSERT_EQ(fits.size(), 259u);
  EXPECT_EQ(createDirectoryPath(ConfigString(fits + "\\file")), 1);
  EXPECT_TRUE(fs::is_directory(c_ + "/" + a + "/" + b + "/" + std::string(54, 'c')));

  const std::string tooLong = fits + "d";  // 260 bytes
  EXPECT_EQ(createDirectoryPath(ConfigString(tooLong + "\\file")), 0);
  EXPECT_FALSE(fs::exists(c_ + "/" + a + "/" + b + "/" + std::string(54, 'c') + "d"));
  EXPECT_EQ(logged(), (std::vector<LoggedMessage>{{"-", "cannot create <" + tooLong + ">"}}));
}

}  // namespace
