// SectionFile: where and how the lock section is made, which folders and
// files it refuses, and its lifetime: kept while some open file of it exists
// (in this process or another), cleared once none does, crashes included.
#include "host/section_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/paths.h"
#include "support/test_env.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = SectionFile::kDataSize;

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool allZero(const char* data) {
  for (std::size_t i = 0; i < kSize; ++i)
    if (data[i] != 0) return false;
  return true;
}

// Whether some open file description other than a fresh one of ours holds
// a lock on `byte` that keeps a write lock off it.
bool byteLocked(const std::string& path, long byte) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

class SectionFileTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env;
  std::string folder = env.runtimeFolder();
  std::string file = env.runtimeFolder() + "/KSNUP_SharedDataLock";
};

TEST_F(SectionFileTest, CreatesAPrivateFolderAndFileOfTheDataSize) {
  ASSERT_FALSE(fs::exists(folder));
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(SectionFile::defaultPath(), file);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(fs::file_size(file), kSize);
  EXPECT_TRUE(allZero(section->data()));
}

TEST_F(SectionFileTest, CreatesAMissingRuntimeFolderToo) {
  ksntest::TempFolder elsewhere;
  const std::string deep = elsewhere.path() + "/run/user/kestrin";
  auto section = SectionFile::openIn(deep);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(modeOf(deep), 0700u);
}

TEST_F(SectionFileTest, OpensSeeOneBlockWhileAnyIsOpen) {
  auto first = SectionFile::open();
  ASSERT_NE(first, nullptr);
  std::strcpy(first->data(), "/opt/kestrin/bin/update");
  auto second = SectionFile::open();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->data(), "/opt/kestrin/bin/update");

  // The first may go while the second keeps the block alive.
  first.reset();
  std::strcpy(second->data(), "/opt/kestrin/bin/other");
  auto third = SectionFile::open();
  ASSERT_NE(third, nullptr);
  EXPECT_STREQ(third->data(), "/opt/kestrin/bin/other");
}

TEST_F(SectionFileTest, IsClearedOnceNobodyHasItOpen) {
  {
    auto section = SectionFile::open();
    ASSERT_NE(section, nullptr);
    std::memset(section->data(), 'x', kSize);
  }
  // The file itself is still there, with the old bytes, until the next open.
  ASSERT_EQ(ksntest::readFile(file), std::string(kSize, 'x'));
  auto again = SectionFile::open();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(allZero(again->data()));
}

TEST_F(SectionFileTest, AFileShorterOrLongerThanTheDataIsUsedAsItIs) {
  ASSERT_TRUE(makeFolders(folder, 0700));
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, kSize + 100}) {
    SCOPED_TRACE(size);
    ksntest::writeFile(file, std::string(size, 'y'));
    auto section = SectionFile::open();
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(allZero(section->data()));
    EXPECT_GE(fs::file_size(file), kSize);
  }
}

TEST_F(SectionFileTest, PresenceIsHeldExactlyWhileOpen) {
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(byteLocked(file, SectionFile::kPresenceByte));
  EXPECT_FALSE(byteLocked(file, SectionFile::kOpeningByte));
  EXPECT_FALSE(byteLocked(file, SectionFile::kExclusiveByte));
  section.reset();
  EXPECT_FALSE(byteLocked(file, SectionFile::kPresenceByte));
}

TEST_F(SectionFileTest, ExclusiveScopeHoldsItsByteAgainstOtherOpens) {
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  {
    SectionFile::ExclusiveScope scope(*section);
    EXPECT_TRUE(byteLocked(file, SectionFile::kExclusiveByte));
  }
  EXPECT_FALSE(byteLocked(file, SectionFile::kExclusiveByte));
}

// A process that dies without closing anything still gives up its presence.
TEST_F(SectionFileTest, AKilledOpenerLeavesTheBlockOnlyWhileOthersHaveItOpen) {
  auto killedOpener = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto section = SectionFile::open();
      if (section != nullptr) std::strcpy(section->data(), "/killed/holder");
      ::raise(SIGKILL);
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };

  auto keeper = SectionFile::open();
  ASSERT_NE(keeper, nullptr);
  ASSERT_TRUE(killedOpener());
  EXPECT_STREQ(keeper->data(), "/killed/holder");
  keeper.reset();

  ASSERT_TRUE(killedOpener());
  auto later = SectionFile::open();
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(allZero(later->data()));
}

// Every way the folder or the file can fail to be the user's own leaves the
// section unavailable, and nothing found there is changed.
TEST_F(SectionFileTest, RefusesWhatIsNotPrivatelyOurs) {
  ksntest::TempFolder elsewhere;
  const std::string target = elsewhere.path() + "/target";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"folder of another owner",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
       }},
      {"folder open to the group",
       [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0750); }},
      {"folder open to others",
       [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0701); }},
      {"folder is a symlink",
       [&] {
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         fs::create_directory_symlink(target, folder);
       }},
      {"plain file where the folder should be", [&] { ksntest::writeFile(folder, "x"); }},
      {"file of another owner",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ksntest::writeFile(file, std::string(kSize, 'x'));
         ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
       }},
      {"file is a symlink",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ksntest::writeFile(target, std::string(kSize, 'x'));
         fs::create_symlink(target, file);
       }},
      {"file is a folder",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         fs::create_directory(file);
       }},
      {"file is a pipe",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::removeTree(folder);
    ksntest::removeTree(target);
    c.arrange();
    EXPECT_EQ(SectionFile::open(), nullptr);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(ksntest::readFile(target), std::string(kSize, 'x'));
    }
  }
}

}  // namespace
}  // namespace host
