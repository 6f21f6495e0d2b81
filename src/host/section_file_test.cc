// SectionFile: where and how the lock section is made, which folders and
// files it refuses, its lifetime (kept while some open file of it exists,
// in this process or another, cleared once none does, crashes included), and
// the faults it must survive without a signal: a full disk, a file size
// limit, a file shortened or removed under its users, failing calls.
#include "host/section_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/paths.h"
#include "host/system_calls.h"
#include "support/test_env.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Io = SectionFile::Io;

constexpr std::size_t kSize = SectionFile::kDataSize;

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The data as one step sees it; "<shrunk>" and the like when it cannot.
std::string dataOf(const SectionFile& section) {
  SectionFile::ExclusiveScope scope(section);
  char bytes[kSize];
  switch (section.read(bytes)) {
    case Io::kDone: return std::string(bytes, kSize);
    case Io::kShrunk: return "<shrunk>";
    case Io::kRemoved: return "<removed>";
    case Io::kFailed: return "<failed>";
  }
  return "";
}

std::string textOf(const SectionFile& section) {
  std::string data = dataOf(section);
  return data.substr(0, data.find('\0'));
}

Io put(const SectionFile& section, const std::string& text) {
  SectionFile::ExclusiveScope scope(section);
  return section.write(0, text.c_str(), text.size() + 1);
}

const std::string kZeros(kSize, '\0');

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

// Runs `body` in a child process and reports how the child ended: its exit
// code, or 128 + the signal that ended it.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SectionFileTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env;
  std::string folder = env.lockFolder();
  std::string file = env.lockPath();
};

TEST_F(SectionFileTest, CreatesAPrivateFolderAndFileBesideTheStore) {
  ASSERT_FALSE(fs::exists(env.configFolder()));
  const mode_t oldMask = ::umask(0277);  // would leave a fresh folder unwritable
  auto section = SectionFile::open();
  ::umask(oldMask);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(SectionFile::defaultPath(), file);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file) & 0077, 0u);
  EXPECT_EQ(fs::file_size(file), kSize);
  EXPECT_EQ(dataOf(*section), kZeros);
  // The runtime folder plays no part.
  EXPECT_FALSE(fs::exists(env.runtimeFolder()));
}

// A configuration folder made by hand with `mkdir -p` is 0755: the run/
// folder inside it is still ours alone.
TEST_F(SectionFileTest, AConfigurationFolderReadableByOthersIsAccepted) {
  fs::create_directories(env.configFolder());
  ::chmod(env.configFolder().c_str(), 0755);
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(SectionFileTest, OpensSeeOneBlockWhileAnyIsOpen) {
  auto first = SectionFile::open();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(put(*first, "/opt/kestrin/bin/update"), Io::kDone);
  auto second = SectionFile::open();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(textOf(*second), "/opt/kestrin/bin/update");

  // The first may go while the second keeps the block alive.
  first.reset();
  ASSERT_EQ(put(*second, "/opt/kestrin/bin/other"), Io::kDone);
  auto third = SectionFile::open();
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(textOf(*third), "/opt/kestrin/bin/other");
}

TEST_F(SectionFileTest, IsClearedOnceNobodyHasItOpen) {
  {
    auto section = SectionFile::open();
    ASSERT_NE(section, nullptr);
    SectionFile::ExclusiveScope scope(*section);
    ASSERT_EQ(section->write(0, std::string(kSize, 'x').data(), kSize), Io::kDone);
  }
  // The file itself is still there, with the old bytes, until the next open.
  ASSERT_EQ(ksntest::readFile(file), std::string(kSize, 'x'));
  auto again = SectionFile::open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(dataOf(*again), kZeros);
}

TEST_F(SectionFileTest, AFileShorterOrLongerThanTheDataIsMadeWholeByTheFirstOpener) {
  ASSERT_TRUE(makeFolders(folder, 0700));
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, kSize + 100}) {
    SCOPED_TRACE(size);
    ksntest::writeFile(file, std::string(size, 'y'));
    auto section = SectionFile::open();
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(dataOf(*section), kZeros);
    EXPECT_GE(fs::file_size(file), kSize);
  }
}

TEST_F(SectionFileTest, WritesStayInsideTheData) {
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  SectionFile::ExclusiveScope scope(*section);
  int error = 0;
  EXPECT_EQ(section->write(kSize, "x", 1, &error), Io::kFailed);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(section->write(1, kZeros.data(), kSize, &error), Io::kFailed);
  EXPECT_EQ(section->write(kSize - 1, "x", 1), Io::kDone);
  EXPECT_EQ(fs::file_size(file), kSize);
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
    return inChild([] {
      auto section = SectionFile::open();
      if (section != nullptr) put(*section, "/killed/holder");
      ::raise(SIGKILL);
      return 1;
    }) == 128 + SIGKILL;
  };

  auto keeper = SectionFile::open();
  ASSERT_NE(keeper, nullptr);
  ASSERT_TRUE(killedOpener());
  EXPECT_EQ(textOf(*keeper), "/killed/holder");
  keeper.reset();

  ASSERT_TRUE(killedOpener());
  auto later = SectionFile::open();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(dataOf(*later), kZeros);
}

// Every way the folders or the file can fail to be the user's own leaves the
// section unavailable with a reason, and nothing found there is changed.
TEST_F(SectionFileTest, RefusesWhatIsNotPrivatelyOurs) {
  ksntest::TempFolder elsewhere;
  const std::string target = elsewhere.path() + "/target";
  const std::string config = env.configFolder();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;  // part of what whyNot says
  };
  const Case cases[] = {
      {"configuration folder of another owner",
       [&] {
         fs::create_directories(config);
         ASSERT_EQ(::chown(config.c_str(), 12345, 12345), 0);
       },
       "belongs to another user"},
      {"configuration folder others can write",
       [&] { fs::create_directories(config); ::chmod(config.c_str(), 0777); },
       "can be written by other users"},
      {"plain file where the configuration folder should be",
       [&] {
         fs::create_directories(env.root() + "/config");
         ksntest::writeFile(config, "x");
       },
       "cannot be created"},
      {"folder of another owner",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
       },
       "belongs to another user"},
      {"folder open to the group",
       [&] { fs::create_directories(folder); ::chmod(folder.c_str(), 0750); },
       "open to other users (mode 0750)"},
      {"folder open to others",
       [&] { fs::create_directories(folder); ::chmod(folder.c_str(), 0701); },
       "open to other users"},
      {"folder is a symlink",
       [&] {
         fs::create_directories(config);
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         fs::create_directory_symlink(target, folder);
       },
       "is not a folder"},
      {"plain file where the folder should be",
       [&] {
         fs::create_directories(config);
         ksntest::writeFile(folder, "x");
       },
       "is not a folder"},
      {"file of another owner",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ksntest::writeFile(file, std::string(kSize, 'x'));
         ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
       },
       "belongs to another user"},
      {"file is a symlink",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ksntest::writeFile(target, std::string(kSize, 'x'));
         fs::create_symlink(target, file);
       },
       "is not a regular file"},
      {"file is a folder",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         fs::create_directory(file);
       },
       "is not a regular file"},
      {"file is a pipe",
       [&] {
         ASSERT_TRUE(makeFolders(folder, 0700));
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::removeTree(env.root() + "/config");
    ksntest::removeTree(target);
    c.arrange();
    std::string whyNot;
    EXPECT_EQ(SectionFile::open(&whyNot), nullptr);
    EXPECT_NE(whyNot.find(c.reason), std::string::npos) << whyNot;
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(ksntest::readFile(target), std::string(kSize, 'x'));
    }
  }
}

// A file shortened by another process has lost who holds the lock: neither
// its holder nor a later opener may read it as free (the later opener would
// take the lock the holder still holds), and nobody gets a signal. clear()
// mends it for everyone.
TEST_F(SectionFileTest, AFileShortenedUnderAHolderInAnotherProcessReadsAsShrunk) {
  int toHolder[2], fromHolder[2];
  ASSERT_EQ(::pipe(toHolder), 0);
  ASSERT_EQ(::pipe(fromHolder), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto section = SectionFile::open();
    char step = section != nullptr && put(*section, "/opt/kestrin/bin/holder") == Io::kDone;
    ::write(fromHolder[1], &step, 1);
    ::read(toHolder[0], &step, 1);  // the file is shortened meanwhile
    step = dataOf(*section) == "<shrunk>" && put(*section, "/x") == Io::kShrunk;
    ::write(fromHolder[1], &step, 1);
    ::read(toHolder[0], &step, 1);  // mended meanwhile
    ::_exit(step && textOf(*section).empty() ? 0 : 1);
  }
  char step = 0;
  ASSERT_EQ(::read(fromHolder[0], &step, 1), 1);
  ASSERT_EQ(step, 1);
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);

  auto later = SectionFile::open();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(dataOf(*later), "<shrunk>");
  EXPECT_EQ(put(*later, "/opt/kestrin/bin/later"), Io::kShrunk);
  EXPECT_EQ(fs::file_size(file), 0u);
  ::write(toHolder[1], &step, 1);
  ASSERT_EQ(::read(fromHolder[0], &step, 1), 1);
  EXPECT_EQ(step, 1);

  {
    SectionFile::ExclusiveScope scope(*later);
    EXPECT_EQ(later->clear(), Io::kDone);
  }
  EXPECT_EQ(dataOf(*later), kZeros);
  ::write(toHolder[1], &step, 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]}) ::close(fd);
}

// A file removed (or replaced) under its users is no longer the one others
// meet: its users see that, and a new opener starts a fresh section.
TEST_F(SectionFileTest, AFileRemovedWhileOpenReadsAsRemoved) {
  auto holder = SectionFile::open();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(put(*holder, "/opt/kestrin/bin/holder"), Io::kDone);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(dataOf(*holder), "<removed>");
  EXPECT_EQ(put(*holder, "/x"), Io::kRemoved);
  {
    SectionFile::ExclusiveScope scope(*holder);
    EXPECT_EQ(holder->clear(), Io::kRemoved);
  }
  auto fresh = SectionFile::open();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(dataOf(*fresh), kZeros);
}

// A full file system used to let the first write into the section kill the
// program with SIGBUS; now the section is unavailable and says why.
TEST_F(SectionFileTest, AFullFileSystemLeavesTheSectionUnavailableWithoutASignal) {
  struct Case {
    const char* name;
    bool sparseFileBefore;  // left by an earlier version that only set the size
  };
  const Case cases[] = {{"no file yet", false}, {"a sparse file of the data size", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::SmallFileSystem small(env.root() + "/config", "64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    if (c.sparseFileBefore) {
      ASSERT_TRUE(makeFolders(folder, 0700));
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::ftruncate(fd, kSize), 0);
      ::close(fd);
    }
    small.fill();
    std::string whyNot;
    int ended = inChild([&] { return SectionFile::open(&whyNot) == nullptr ? 0 : 1; });
    EXPECT_EQ(ended, 0) << "128 + signal when killed";
    EXPECT_EQ(SectionFile::open(&whyNot), nullptr);
    EXPECT_NE(whyNot.find("disk full"), std::string::npos) << whyNot;
  }
}

// Below a file size limit of 512 bytes, writing the section would end the
// process with SIGXFSZ: the section is not used then, and nothing is killed.
TEST_F(SectionFileTest, AFileSizeLimitBelowTheDataNeverRaisesASignal) {
  auto limitTo = [](rlim_t bytes) {
    struct rlimit limit = {bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  struct Case {
    const char* name;
    std::function<int()> inLimitedChild;  // 0 when it went as it should
  };
  const Case cases[] = {
      {"limit set before the first open",
       [&] {
         if (!limitTo(100)) return 2;
         std::string whyNot;
         bool refused = SectionFile::open(&whyNot) == nullptr;
         return refused && whyNot.find("file size limit") != std::string::npos ? 0 : 1;
       }},
      {"limit set while the section is open",
       [&] {
         auto section = SectionFile::open();
         if (section == nullptr || !limitTo(100)) return 2;
         SectionFile::ExclusiveScope scope(*section);
         int error = 0;
         bool refused = section->write(0, "/held", 6, &error) == Io::kFailed && error == EFBIG;
         return refused && section->clear(&error) == Io::kFailed ? 0 : 1;
       }},
      {"limit of zero",
       [&] {
         if (!limitTo(0)) return 2;
         return SectionFile::open() == nullptr ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::removeTree(env.root() + "/config");
    EXPECT_EQ(inChild(c.inLimitedChild), 0) << "128 + signal when killed";
  }
}

// Faults that root cannot make with permission bits come through the host
// layer's system call table.
TEST_F(SectionFileTest, FailingCallsAreReportedWithTheirErrorAndNeverAsDone) {
  using Fault = std::function<void(SystemCalls&)>;
  struct Case {
    const char* name;
    Fault fault;
    bool writing;  // the step that meets the fault: a write, else a read
    int error;
  };
  const Case cases[] = {
      {"write: disk full",
       [](SystemCalls& c) {
         c.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       true, ENOSPC},
      {"write: device error",
       [](SystemCalls& c) {
         c.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       true, EIO},
      {"write: short counts down to nothing",
       [](SystemCalls& c) {
         c.pwrite = [](int fd, const void* b, std::size_t n, off_t o) -> ssize_t {
           return n > 1 ? realSystemCalls().pwrite(fd, b, n / 2, o) : 0;
         };
       },
       true, ENOSPC},
      {"read: device error",
       [](SystemCalls& c) {
         c.pread = [](int, void*, std::size_t, off_t) -> ssize_t {
           errno = EIO;
           return -1;
         };
       },
       false, EIO},
      {"read: the file cannot be looked at",
       [](SystemCalls& c) {
         c.fstat = [](int, struct stat*) {
           errno = EIO;
           return -1;
         };
       },
       false, EIO},
  };
  auto section = SectionFile::open();
  ASSERT_NE(section, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemCallsOverride override;
    c.fault(override.calls());
    SectionFile::ExclusiveScope scope(*section);
    int error = 0;
    char bytes[kSize];
    const std::string text = "/opt/kestrin/bin/update";
    Io io = c.writing ? section->write(0, text.c_str(), text.size() + 1, &error)
                      : section->read(bytes, &error);
    EXPECT_EQ(io, Io::kFailed);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SectionFileTest, AnAllocationThatFailsLeavesTheSectionUnavailable) {
  SystemCallsOverride override;
  override.calls().fallocate = [](int, off_t, off_t) { return ENOSPC; };
  std::string whyNot;
  EXPECT_EQ(SectionFile::open(&whyNot), nullptr);
  EXPECT_NE(whyNot.find("disk full"), std::string::npos) << whyNot;
  // Nobody else had it open, so nobody relies on what was left there.
  EXPECT_FALSE(byteLocked(file, SectionFile::kPresenceByte));
}

}  // namespace
}  // namespace host
