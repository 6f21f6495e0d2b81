// The drive map: which Windows paths reach which host folders, and which
// are refused.
#include "host/windows_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host/drive_map_fixture.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Turns Windows path texts into host paths through a drive map set up anew for each test, and
// compares the result with plain string joins on the mapped roots. Accepted paths are checked for
// host path and root status, refused ones for an empty optional. Later tests alter the map's
// entries on disk before they ask, or pass a code page explicitly instead of using the active one.
class WindowsPathTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: the environment must exist before the drive map and
  // the paths built from it.
  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string cFolder_ = drives_.mapDrive('c');
  // The root is the map's entry itself; the kernel follows the symlink.
  std::string c_ = env_.configFolder() + "/drives/c";
  std::string unc_ = drives_.mapUnc();
};

TEST_F(WindowsPathTest, MappedPaths) {
  struct Case {
    const char* windows;
    std::string host;
    // Expected isRoot(): "\\server\share" has two components, within the UNC rootDepth of 2, while
    // "\\server\share\a" has three and names a file.
    bool root;
  } cases[] = {
      {"C:\\a\\b", c_ + "/a/b", false},
      {"c:\\a\\b", c_ + "/a/b", false},
      {"C:\\a\\\\b\\", c_ + "/a/b", false},
      {"C:\\", c_, true},
      {"C:", c_, true},
      {"C:\\a b\\c.d", c_ + "/a b/c.d", false},
      {"C:\\...\\x", c_ + "/.../x", false},
      {"Z:\\tmp", "/tmp", false},
      {"\\\\server\\share\\a", unc_ + "/server/share/a", false},
      {"\\\\server\\share", unc_ + "/server/share", true},
      {"\\\\server", unc_ + "/server", true},
  };
  for (const Case& c : cases) {
    std::optional<host::MappedPath> mapped = host::mapWindowsPath(c.windows);
    ASSERT_TRUE(mapped) << c.windows;
    EXPECT_EQ(mapped->hostPath(), c.host) << c.windows;
    EXPECT_EQ(mapped->isRoot(), c.root) << c.windows;
  }
}

TEST_F(WindowsPathTest, RefusedPathsAndMissingDrives) {
  // Doubled backslashes are skipped below a drive root, but an empty server or share name refuses
  // the whole path.
  for (const char* windows : {
           "C:\\a\\..\\..\\etc", "C:\\..", "C:\\.\\a", "C:\\a/b", "C:\\a\\/", "C:a",
           "D:\\a", "relative\\a", "\\a", "", "1:\\a", "\\\\server\\..\\x",
           "\\\\\\share", "\\\\server\\\\share", "\\\\..\\share",
       }) {
    EXPECT_FALSE(host::mapWindowsPath(windows)) << windows;
  }
  // The explicit length carries the NUL into the call; as a C string the text would end at "C:\a",
  // which maps.
  EXPECT_FALSE(host::mapWindowsPath(std::string("C:\\a\0b", 6)));
}

TEST_F(WindowsPathTest, DriveEntriesThatLeadNowhereAreMissingDrives) {
  fs::create_directory_symlink(env_.root() + "/nowhere", env_.configFolder() + "/drives/d");
  EXPECT_FALSE(host::driveRoot('d'));
  // An entry for Z, even a broken one, replaces the default "/".
  fs::create_directory_symlink(env_.root() + "/nowhere", env_.configFolder() + "/drives/z");
  EXPECT_FALSE(host::mapWindowsPath("Z:\\tmp"));
  // A plain folder serves as well as a symlink.
  fs::create_directories(env_.configFolder() + "/drives/e");
  EXPECT_EQ(host::driveRoot('E'), env_.configFolder() + "/drives/e");
  EXPECT_FALSE(host::driveRoot('?'));
}

TEST_F(WindowsPathTest, WithoutAUncRootNoNetworkPathMaps) {
  // Removes the entry itself; if it is a symlink, its target stays.
  fs::remove(unc_);
  EXPECT_FALSE(host::mapWindowsPath("\\\\server\\share\\a"));
}

TEST_F(WindowsPathTest, DoubleByteNamesKeepTheirSecondByte) {
  // Nine bytes: 0x95 0x5C is one character in code page 932, but in 1252 the 0x5C is a backslash,
  // so it separates names and the last one becomes a trailing separator.
  const std::string windows("C:\\\x95\x5C\\d\x95\x5C", 9);
  std::optional<host::MappedPath> sjis = host::mapWindowsPath(windows, host::CodePage(932));
  ASSERT_TRUE(sjis);
  EXPECT_EQ(sjis->hostPath(), c_ + "/\x95\x5C/d\x95\x5C");
  EXPECT_FALSE(sjis->trailingSeparator);
  std::optional<host::MappedPath> western = host::mapWindowsPath(windows, host::CodePage(1252));
  ASSERT_TRUE(western);
  EXPECT_EQ(western->hostPath(), c_ + "/\x95/d\x95");
  EXPECT_TRUE(western->trailingSeparator);
}

}  // namespace
