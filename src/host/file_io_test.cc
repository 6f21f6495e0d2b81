// Opening existing files by Windows-form path, the owned descriptor, and
// reads that survive short counts and EINTR.
#include "host/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "host/directory.h"
#include "host/drive_map_fixture.h"
#include "host/system_calls.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Runs the descriptor, reading and directory functions against real files, pipes and FIFOs in a
// private folder. The fixture maps drive C to a host folder, so a test prepares a file under c_
// and then reaches it as "C:\...". Its members depend on each other in order of declaration:
// drives_ needs env_, and c_ needs drives_. Only the last test replaces a system call, to make a
// read fail.
class FileIoTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
};

TEST_F(FileIoTest, OpensOnlyExistingRegularFiles) {
  ksntest::writeFile(c_ + "/level", "V1R2M3 and more");
  fs::create_directories(c_ + "/folder");
  // Nothing ever opens this FIFO for writing, so an open without O_NONBLOCK would hang the test.
  ASSERT_EQ(mkfifo((c_ + "/fifo").c_str(), 0600), 0);

  host::FileDescriptor file = host::openExistingFile("C:\\level");
  ASSERT_TRUE(file.valid());
  EXPECT_NE(fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);  // not inherited by children
  char text[6];
  EXPECT_EQ(host::readFully(file.get(), text, sizeof text), 6);
  EXPECT_EQ(std::string(text, 6), "V1R2M3");

  // D has no mapping, and the path with ".." is refused although it would lead to the existing
  // file level.
  for (const char* path : {"C:\\missing", "C:\\folder", "C:\\fifo", "C:\\level\\", "C:\\",
                           "D:\\level", "C:\\folder\\..\\level"}) {
    EXPECT_FALSE(host::openExistingFile(path).valid()) << path;
  }
}

TEST_F(FileIoTest, AShortFileReadsShort) {
  ksntest::writeFile(c_ + "/short", "V1R");
  host::FileDescriptor file = host::openExistingFile("C:\\short");
  char text[6];
  EXPECT_EQ(host::readFully(file.get(), text, sizeof text), 3);
  EXPECT_EQ(host::readFully(file.get(), text, sizeof text), 0);
  // Reading descriptor -1 fails with EBADF, not EINTR, so the retry loop ends and the failure
  // comes through.
  EXPECT_EQ(host::readFully(-1, text, sizeof text), -1);
}

TEST_F(FileIoTest, TheDescriptorClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    host::FileDescriptor reader(fds[0]);
    host::FileDescriptor moved(std::move(reader));
    // Moving goes through release(), which leaves -1 in the source; its destructor then closes
    // nothing.
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    host::FileDescriptor assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), fds[0]);
  }
  // F_GETFD fails on a closed descriptor, which shows that the block's end closed it.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed exactly once, by the last owner
  close(fds[1]);
}

TEST_F(FileIoTest, PipesCannotSeekFilesCan) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  host::FileDescriptor reader(fds[0]), writer(fds[1]);
  EXPECT_FALSE(host::canSeek(reader.get()));
  ASSERT_EQ(write(writer.get(), "abc", 3), 3);
  char c;
  EXPECT_EQ(host::readSome(reader.get(), &c, 1), 1);
  EXPECT_FALSE(host::movePosition(reader.get(), -1));

  ksntest::writeFile(c_ + "/f", "0123456789");
  host::FileDescriptor file = host::openExistingFile("C:\\f");
  ASSERT_TRUE(host::canSeek(file.get()));
  char text[4];
  ASSERT_EQ(host::readFully(file.get(), text, 4), 4);
  // Four bytes read put the position at 4; moving by -2 makes it 2, where the digit is '2'.
  ASSERT_TRUE(host::movePosition(file.get(), -2));
  ASSERT_EQ(host::readFully(file.get(), text, 1), 1);
  EXPECT_EQ(text[0], '2');
}

TEST_F(FileIoTest, CreatesOneDirectoryLevel) {
  const std::string share = drives_.makeShare("server", "share");
  EXPECT_TRUE(host::createDirectory("C:\\new"));
  EXPECT_TRUE(fs::is_directory(c_ + "/new"));
  EXPECT_FALSE(host::createDirectory("C:\\new"));  // exists already
  // A trailing backslash is accepted for a directory, unlike in openExistingFile.
  EXPECT_TRUE(host::createDirectory("C:\\new\\inner\\"));
  EXPECT_TRUE(fs::is_directory(c_ + "/new/inner"));
  EXPECT_TRUE(host::createDirectory("\\\\server\\share\\dir"));
  EXPECT_TRUE(fs::is_directory(share + "/dir"));
  for (const char* path : {"C:\\a\\b", "C:\\", "D:\\new", "C:\\..\\x", "\\\\server\\share",
                           "\\\\server\\newshare", "\\\\newserver", "\\\\server\\share\\"}) {
    EXPECT_FALSE(host::createDirectory(path)) << path;
  }
  // The server's folder exists, so a plain mkdir of newshare would have worked; its absence shows
  // that the refusal came first.
  EXPECT_FALSE(fs::exists(drives_.mapUnc() + "/server/newshare"));
}

// Small files read whole: only a regular file within the limit, never a
// wait on a FIFO, never an endless device.
TEST_F(FileIoTest, ReadsOnlyASmallRegularFileWhole) {
  const std::string dir = env_.root();
  ksntest::writeFile(dir + "/small", "4228\tNever\n");
  // 101 and 100 bytes stand on either side of the limit of 100 passed below, which is itself still
  // allowed.
  ksntest::writeFile(dir + "/large", std::string(101, 'x'));
  ksntest::writeFile(dir + "/exact", std::string(100, 'x'));
  fs::create_directories(dir + "/folder");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  using R = host::SmallFileResult;
  struct Case {
    std::string path;
    R result;
    std::string contents;
  };
  const Case cases[] = {
      {dir + "/small", R::kRead, "4228\tNever\n"},
      {dir + "/exact", R::kRead, std::string(100, 'x')},
      {dir + "/large", R::kTooLarge, ""},
      {dir + "/missing", R::kMissing, ""},
      {dir + "/folder", R::kNotRegular, ""},
      {dir + "/fifo", R::kNotRegular, ""},
      {"/dev/zero", R::kNotRegular, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Stale text shows that each failing result empties the string, rather than leaving it
    // untouched.
    std::string contents = "left over";
    EXPECT_EQ(host::readSmallFile(c.path.c_str(), 100, &contents), c.result);
    EXPECT_EQ(contents, c.contents);
  }

  host::SystemCallsOverride override;
  // The failure strikes after the buffer has been sized for the file, so contents must be cleared
  // again. EIO is used because EINTR would be retried for ever.
  override.calls().read = [](int, void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  std::string contents;
  EXPECT_EQ(host::readSmallFile((dir + "/small").c_str(), 100, &contents), R::kFailed);
  EXPECT_EQ(contents, "");
}

}  // namespace
