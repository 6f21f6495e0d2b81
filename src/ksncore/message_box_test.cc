// Message boxes: a presenter set by the host program, and the default one,
// which answers at once off a terminal and asks on one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ksncore/messages.h"
#include "support/test_env.h"

namespace {

struct Seen {
  void* owner = nullptr;
  std::string text;
  const char* caption = "unset";
  uint32_t style = 0;
  void* context = nullptr;
  int calls = 0;
};

int32_t recordingPresenter(void* owner, const char* text, const char* caption, uint32_t style,
                           void* context) {
  Seen* seen = static_cast<Seen*>(context);
  seen->owner = owner;
  seen->text = text;
  seen->caption = caption;
  seen->style = style;
  seen->context = context;
  ++seen->calls;
  return 4711;
}

// Runs each test with standard input from /dev/null and standard error into
// a file, so the default presenter sees no terminal even when the tests are
// started from one.
class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedIn_ = dup(STDIN_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
    errPath_ = env_.root() + "/stderr.txt";
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    close(err);
  }
  void TearDown() override {
    setMessageBoxPresenter(nullptr, nullptr);
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedIn_);
    close(savedErr_);
  }
  std::string standardError() const { return ksntest::readFile(errPath_); }

  ksntest::TestEnvironment env_;
  std::string errPath_;
  int savedIn_ = -1;
  int savedErr_ = -1;
};

TEST_F(MessageBoxTest, SetPresenterGetsEverythingAndItsAnswerIsReturned) {
  Seen seen;
  int owner = 0;
  setMessageBoxPresenter(recordingPresenter, &seen);
  EXPECT_EQ(showMessageBox(&owner, "Replace the files?", nullptr, KSN_MB_YESNO | KSN_MB_DEFBUTTON2),
            4711);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.owner, &owner);
  EXPECT_EQ(seen.text, "Replace the files?");
  EXPECT_EQ(seen.caption, nullptr);
  EXPECT_EQ(seen.style, KSN_MB_YESNO | KSN_MB_DEFBUTTON2);
  EXPECT_EQ(seen.context, &seen);
  EXPECT_EQ(standardError(), "");

  // Null gives the default presenter back.
  setMessageBoxPresenter(nullptr, &seen);
  EXPECT_EQ(showMessageBox(nullptr, "again", nullptr, KSN_MB_OKCANCEL), KSN_IDOK);
  EXPECT_EQ(seen.calls, 1);
}

TEST_F(MessageBoxTest, DefaultButtonOfEachStyle) {
  struct Case {
    uint32_t style;
    int32_t button;
  };
  const Case cases[] = {
      {KSN_MB_OK, KSN_IDOK},
      {KSN_MB_OK | KSN_MB_DEFBUTTON2, KSN_IDOK},  // no second button: the first
      {KSN_MB_OKCANCEL, KSN_IDOK},
      {KSN_MB_OKCANCEL | KSN_MB_DEFBUTTON2, KSN_IDCANCEL},
      {KSN_MB_OKCANCEL | KSN_MB_DEFBUTTON3, KSN_IDOK},
      {KSN_MB_ABORTRETRYIGNORE, KSN_IDABORT},
      {KSN_MB_ABORTRETRYIGNORE | KSN_MB_DEFBUTTON2, KSN_IDRETRY},
      {KSN_MB_ABORTRETRYIGNORE | KSN_MB_DEFBUTTON3, KSN_IDIGNORE},
      {KSN_MB_YESNOCANCEL, KSN_IDYES},
      {KSN_MB_YESNOCANCEL | KSN_MB_DEFBUTTON2, KSN_IDNO},
      {KSN_MB_YESNOCANCEL | KSN_MB_DEFBUTTON3, KSN_IDCANCEL},
      {KSN_MB_YESNO, KSN_IDYES},
      {KSN_MB_YESNO | KSN_MB_DEFBUTTON2, KSN_IDNO},
      {KSN_MB_RETRYCANCEL, KSN_IDRETRY},
      {KSN_MB_RETRYCANCEL | KSN_MB_DEFBUTTON2, KSN_IDCANCEL},
      {0x300, KSN_IDOK},                       // a fourth button nobody has
      {0x9, KSN_IDOK},                         // an unknown kind of box
      {KSN_MB_YESNO | 0x10 | 0x1000, KSN_IDYES},  // icon and modality bits do not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << c.style);
    EXPECT_EQ(defaultButtonOfStyle(c.style), c.button);
    EXPECT_EQ(showMessageBox(nullptr, "Continue?", nullptr, c.style), c.button);
  }
  std::string err = standardError();
  EXPECT_NE(err.find("Continue?\n"), std::string::npos) << err;
}

TEST_F(MessageBoxTest, OffATerminalTheTextGoesToStandardError) {
  EXPECT_EQ(showMessageBox(nullptr, "The directory \"C:\\x\" could not be created.", "Kestrin",
                           KSN_MB_RETRYCANCEL | KSN_MB_DEFBUTTON2),
            KSN_IDCANCEL);
  std::string err = standardError();
  EXPECT_NE(err.find("Kestrin: The directory \"C:\\x\" could not be created.\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Cancel"), std::string::npos) << err;
}

// On a terminal the box asks and reads the answer: by letter or by name, an
// empty line takes the default, anything else asks again.
TEST_F(MessageBoxTest, OnATerminalTheAnswerIsRead) {
  struct Case {
    uint32_t style;
    const char* typed;
    int32_t button;
  };
  const Case cases[] = {
      {KSN_MB_YESNOCANCEL, "n\n", KSN_IDNO},
      {KSN_MB_YESNOCANCEL, "  Cancel \n", KSN_IDCANCEL},
      {KSN_MB_YESNOCANCEL | KSN_MB_DEFBUTTON2, "\n", KSN_IDNO},
      {KSN_MB_ABORTRETRYIGNORE, "maybe\nI\n", KSN_IDIGNORE},
      {KSN_MB_OKCANCEL, "YES\nok\n", KSN_IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a box that never returns fails the case instead of hanging
      _exit(showMessageBox(nullptr, "Keep going?", nullptr, c.style));
    }
    ASSERT_EQ(write(master, c.typed, strlen(c.typed)), static_cast<ssize_t>(strlen(c.typed)));
    std::string screen;
    char buffer[256];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // EIO once the child has gone
      screen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), c.button) << screen;
    EXPECT_NE(screen.find("Keep going?"), std::string::npos) << screen;
  }
}

}  // namespace
