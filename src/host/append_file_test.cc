// Line appends: whole lines, only into regular files, never blocking on a
// FIFO, and every way a write can fail reported as what it was, without a
// signal when the file size limit is reached.
#include "host/append_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/system_calls.h"
#include "support/test_env.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class AppendFileTest : public ::testing::Test {
 protected:
  ksntest::TempFolder folder;
  std::string log = folder.path() + "/messages.log";
};

TEST_F(AppendFileTest, AppendsWholeLinesToAPrivateFile) {
  EXPECT_EQ(appendLine(log.c_str(), "first"), AppendResult::kWritten);
  EXPECT_EQ(appendLine(log.c_str(), std::string(10000, 'l')), AppendResult::kWritten);
  EXPECT_EQ(ksntest::readFile(log), "first\n" + std::string(10000, 'l') + "\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Nothing but a regular file takes a line, and nothing makes the call wait.
TEST_F(AppendFileTest, RefusesWhatIsNotARegularFile) {
  const std::string target = folder.path() + "/target";
  ksntest::writeFile(target, "kept\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    LinkRule links;
  };
  int reader = -1;
  const Case cases[] = {
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       LinkRule::kFollow},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       LinkRule::kFollow},
      {"folder", [&] { fs::create_directory(log); }, LinkRule::kFollow},
      {"symlink where links are refused", [&] { fs::create_symlink(target, log); },
       LinkRule::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::removeTree(log);
    c.arrange();
    EXPECT_EQ(appendLine(log.c_str(), "dropped", c.links), AppendResult::kNotRegular);
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing went into the pipe
      ::close(reader);
      reader = -1;
    }
  }
  EXPECT_EQ(ksntest::readFile(target), "kept\n");
  ksntest::removeTree(log);
  fs::create_symlink(target, log);
  EXPECT_EQ(appendLine(log.c_str(), "followed"), AppendResult::kWritten);
  EXPECT_EQ(ksntest::readFile(target), "kept\nfollowed\n");
}

// Faults that root cannot make with permission bits, through the host
// layer's system call table.
TEST_F(AppendFileTest, AFailingWriteSaysWhatFailed) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  struct Case {
    const char* name;
    Write write;
    AppendResult result;
    std::string left;  // what the file holds afterwards
  };
  const Case cases[] = {
      {"disk full",
       [](int, const void*, std::size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       },
       AppendResult::kDiskFull, "before\n"},
      {"quota exceeded",
       [](int, const void*, std::size_t) -> ssize_t {
         errno = EDQUOT;
         return -1;
       },
       AppendResult::kDiskFull, "before\n"},
      {"device error",
       [](int, const void*, std::size_t) -> ssize_t {
         errno = EIO;
         return -1;
       },
       AppendResult::kIoError, "before\n"},
      {"short write",
       [](int fd, const void* b, std::size_t n) -> ssize_t {
         return realSystemCalls().write(fd, b, n > 1 ? 3 : n);
       },
       AppendResult::kCutShort, "before\nlin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::writeFile(log, "before\n");
    SystemCallsOverride override;
    override.calls().write = c.write;
    EXPECT_EQ(appendLine(log.c_str(), "line of text"), c.result);
    EXPECT_EQ(ksntest::readFile(log), c.left);
  }
}

// A line that would pass the file size limit would end the process with
// SIGXFSZ; it is dropped instead.
TEST_F(AppendFileTest, ALineBeyondTheFileSizeLimitIsDroppedWithoutASignal) {
  ksntest::writeFile(log, std::string(90, 'x'));
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    bool fits = appendLine(log.c_str(), "short") == AppendResult::kWritten;
    bool dropped = appendLine(log.c_str(), "too long a line") == AppendResult::kFileSizeLimit;
    ::_exit(fits && dropped ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ksntest::readFile(log), std::string(90, 'x') + "short\n");
}

TEST(AppendResultText, NamesTheCausesInPlainWords) {
  EXPECT_STREQ(describeAppendResult(AppendResult::kDiskFull), "disk full");
  EXPECT_STREQ(describeAppendResult(AppendResult::kNotRegular), "not a regular file");
}

}  // namespace
}  // namespace host
