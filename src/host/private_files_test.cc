// Private files: a new one is 0600 whatever the umask and is never made
// through a link or over something that exists; an existing one only ever
// loses group and other access, and only when the user owns it; and what
// stands at a path is told without following a link.
#include "host/private_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "host/system_calls.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link gives its own mode and not its target's. The mask drops the file
// type bits: 0100600 comes back as 0600. A failed lstat records a test failure and returns 0 from
// the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateFilesTest, CreatesOnlyANewFileAndMakesItPrivateWhateverTheUmask) {
  ksntest::TempFolder folder;
  const std::string path = folder.path() + "/store";
  // Umask 0377 is the telling case: a plain create with 0600 would end up as 0600 & ~0377 = 0400,
  // so the expected 0600 shows that the mode does not depend on the umask.
  const struct {
    const char* name;
    std::function<void()> before;
    std::string target;
    mode_t umask;
    int error;  // what createPrivateFile gives
  } cases[] = {
      {"new, umask 0", [] {}, path, 0, 0},
      {"new, umask that takes the owner's bits", [] {}, path, 0377, 0},
      {"a file stands there", [&] { ksntest::writeFile(path, "kept"); }, path, 022, EEXIST},
      {"a link to nothing", [&] { fs::create_symlink(folder.path() + "/target", path); }, path, 022,
       EEXIST},
      {"no folder", [] {}, folder.path() + "/missing/store", 022, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the umask changes, so what the case sets up is made under the normal one.
    c.before();
    // The umask belongs to the whole process, so it is changed for this one call only and put back
    // before anything else makes a file.
    const mode_t saved = umask(c.umask);
    EXPECT_EQ(host::createPrivateFile(c.target), c.error);
    umask(saved);
    if (c.error == 0) {
      EXPECT_EQ(modeOf(c.target), 0600u);
    }
    // EEXIST comes from both the file case and the link case; symlink_status does not follow the
    // link, so only the real file has its contents compared.
    if (c.error == EEXIST && fs::is_regular_file(fs::symlink_status(path))) {
      EXPECT_EQ(ksntest::readFile(path), "kept");
    }
    EXPECT_FALSE(fs::exists(folder.path() + "/target"));  // a link is never followed
    // Removes a link itself, not its target, and does nothing when the name is missing, so each
    // case starts with `path` free.
    fs::remove(path);
  }
}

TEST(PrivateFilesTest, NarrowsOnlyTheUsersOwnRegularFilesAndNeverWidens) {
  ksntest::TempFolder folder;
  const std::string path = folder.path() + "/store";
  const std::string target = folder.path() + "/target";
  const struct {
    const char* name;
    mode_t mode;
    // Giving a file to another user needs root on Linux; without it the lchown below stops the
    // test.
    uid_t owner;  // the file's owner; geteuid() for the user's own
    bool link;    // `path` is a link to the file
    mode_t expected;
  } cases[] = {
      {"open to all", 0666, geteuid(), false, 0600},
      {"readable by the group", 0640, geteuid(), false, 0600},
      {"read-only for the owner", 0444, geteuid(), false, 0400},
      {"private already", 0600, geteuid(), false, 0600},
      {"someone else's", 0644, geteuid() + 1, false, 0644},
      {"behind a link", 0666, geteuid(), true, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `file` holds the mode under test, while makePrivateFile is always given `path`; the two
    // differ only in the link case.
    const std::string file = c.link ? target : path;
    ksntest::writeFile(file, "");
    // Set explicitly, because the mode of a newly written file depends on the umask.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(lchown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
    if (c.link) fs::create_symlink(target, path);
    host::makePrivateFile(path);
    // Looks at `file` rather than `path`, since lstat on the link would give the link's own mode
    // and not show whether the target was changed.
    EXPECT_EQ(modeOf(file), c.expected);
    fs::remove(path);
    fs::remove(target);
  }
}

TEST(PrivateFilesTest, TellsWhatStandsAtAPathWithoutFollowingALink) {
  ksntest::TempFolder folder;
  const std::string path = folder.path() + "/thing";
  // bind creates the socket's name in the file system, and closing the descriptor does not remove
  // it, so a socket still stands there for fileKind to find.
  auto socketAt = [](const std::string& p) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, p.c_str(), p.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
  };
  const struct {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda; the loop still goes on to the
    // checks.
    std::function<void()> make;
    host::FileKind kind;
    int error;
  } cases[] = {
      {"nothing", [] {}, host::FileKind::kMissing, ENOENT},
      {"file", [&] { ksntest::writeFile(path, "x"); }, host::FileKind::kFile, 0},
      {"folder", [&] { fs::create_directory(path); }, host::FileKind::kFolder, 0},
      {"link to a file",
       [&] {
         // The link leads to a file that exists, so a lookup that followed it would answer kFile.
         ksntest::writeFile(folder.path() + "/file", "x");
         fs::create_symlink(folder.path() + "/file", path);
       },
       host::FileKind::kSymbolicLink, 0},
      {"character device", [&] { ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
       host::FileKind::kCharacterDevice, 0},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, host::FileKind::kFifo, 0},
      {"socket", [&] { socketAt(path); }, host::FileKind::kSocket, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Starts at a value no case expects, so a success that left `error` unwritten would fail the
    // check for 0.
    int error = -1;
    EXPECT_EQ(host::fileKind(path, &error), c.kind);
    EXPECT_EQ(error, c.error);
    fs::remove(path);
  }
  // A folder of the path that is a file: neither missing nor anything else.
  ksntest::writeFile(path, "x");
  // Starts at 0 so that ENOTDIR can only come from the call; it differs from ENOENT, which is what
  // kMissing stands for.
  int error = 0;
  EXPECT_EQ(host::fileKind(path + "/inner", &error), host::FileKind::kUnknown);
  EXPECT_EQ(error, ENOTDIR);
}

}  // namespace
