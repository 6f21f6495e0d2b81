// The message catalog: the built-in texts with the placeholders their callers
// fill, the KSN_MESSAGE_CATALOG file that replaces them, and numbers that no
// catalog holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ksncore/messages.h"
#include "support/test_env.h"

namespace {

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class MessageCatalogTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
};

TEST_F(MessageCatalogTest, BuiltInTextsHoldExactlyThePlaceholdersTheirCallersFill) {
  struct Case {
    int32_t number;
    int inserts1;
    int inserts2;
  };
  const Case cases[] = {
      {4228, 0, 0}, {4250, 1, 0}, {4251, 1, 0}, {4252, 1, 0},
      {4253, 1, 0}, {4254, 1, 1}, {4255, 1, 0},
  };
  MessageCatalog catalog("KSNUPRES.DLL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::string text = catalog.loadText(c.number).text;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("not in the catalog"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "%1"), c.inserts1) << text;
    EXPECT_EQ(occurrences(text, "%2"), c.inserts2) << text;
    EXPECT_EQ(text.find_first_of("\t\r\n"), std::string::npos);
  }
  // The never-updated text is shown in a 100-byte field.
  EXPECT_LT(catalog.loadText(4228).size(), 100u);
}

TEST_F(MessageCatalogTest, MissingNumberGivesATextNamingNumberAndLibrary) {
  MessageCatalog catalog("KSNUPRES.DLL");
  for (int32_t number : {0, 1234, 4249, -7}) {
    std::string text = catalog.loadText(number).text;
    EXPECT_EQ(text, "Message " + std::to_string(number) + " of KSNUPRES.DLL is not in the catalog.");
  }
  // Another resource has none of the update library's texts.
  EXPECT_EQ(MessageCatalog("OTHER.DLL").loadText(4228).text,
            "Message 4228 of OTHER.DLL is not in the catalog.");
  EXPECT_EQ(MessageCatalog("ksnupres.dll").loadText(4228).text,
            MessageCatalog("KSNUPRES.DLL").loadText(4228).text);
}

TEST_F(MessageCatalogTest, OverrideFileReplacesTheBuiltInTextsAtEachConstruction) {
  const std::string path = env_.root() + "/catalog.txt";
  ksntest::writeFile(path,
                     "# test texts\n"
                     "\n"
                     "4250\tmade <%1>\n"
                     "4254\t%2 before %1\r\n"       // a CR of a Windows editor is dropped
                     "4255\t\n"                     // an empty text is a text
                     "  4251\tnot a number line\n"  // skipped
                     "4252 missing tab\n"           // skipped
                     "99999999999\ttoo large\n"     // skipped
                     "-5\tnegative\n"
                     "4250\tlater <%1> wins\n"
                     "7\tlast line without LF");
  setenv("KSN_MESSAGE_CATALOG", path.c_str(), 1);
  {
    MessageCatalog catalog("KSNUPRES.DLL");
    EXPECT_EQ(catalog.loadText(4250).text, "later <%1> wins");
    EXPECT_EQ(catalog.loadText(4254).text, "%2 before %1");
    EXPECT_EQ(catalog.loadText(4255).text, "");
    EXPECT_EQ(catalog.loadText(-5).text, "negative");
    EXPECT_EQ(catalog.loadText(7).text, "last line without LF");
    for (int32_t skipped : {4251, 4252, 4228})
      EXPECT_EQ(catalog.loadText(skipped).text,
                "Message " + std::to_string(skipped) + " of KSNUPRES.DLL is not in the catalog.");

    // A catalog keeps what it read; the next one reads the file again.
    ksntest::writeFile(path, "4250\tsecond file\n");
    EXPECT_EQ(catalog.loadText(4250).text, "later <%1> wins");
  }
  EXPECT_EQ(MessageCatalog("KSNUPRES.DLL").loadText(4250).text, "second file");

  // An unreadable file leaves the built-in texts in force.
  setenv("KSN_MESSAGE_CATALOG", (env_.root() + "/missing.txt").c_str(), 1);
  std::string builtIn = MessageCatalog("KSNUPRES.DLL").loadText(4250).text;
  unsetenv("KSN_MESSAGE_CATALOG");
  EXPECT_EQ(builtIn, MessageCatalog("KSNUPRES.DLL").loadText(4250).text);
  EXPECT_NE(builtIn.find("%1"), std::string::npos);
}

TEST_F(MessageCatalogTest, LogMessageRecordsTheOverrideText) {
  const std::string path = env_.root() + "/catalog.txt";
  ksntest::writeFile(path, "4253\tsource level %1 gone\n");
  setenv("KSN_MESSAGE_CATALOG", path.c_str(), 1);
  MessageCatalog catalog("KSNUPRES.DLL");
  MessageLog("Kestrin", "Update", 0).logMessage(catalog, 4253);
  std::string log = ksntest::readFile(env_.messageLogPath());
  EXPECT_NE(log.find("\t4253\tsource level %1 gone\n"), std::string::npos) << log;
}

// A catalog that cannot be used leaves the built-in texts in force and says
// so on standard error once, however many catalogs are made. None of these
// may block or exhaust memory (/dev/zero never ends).
TEST_F(MessageCatalogTest, AnUnusableOverrideFallsBackToTheBuiltInTextsAndSaysSoOnce) {
  const std::string builtIn = MessageCatalog("KSNUPRES.DLL").loadText(4250).text;
  const std::string dir = env_.root();
  std::filesystem::create_directories(dir + "/folder");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // /dev/zero under a name of this test's own: each file is reported once in
  // a process, and this test may run more than once in one.
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  {
    // One byte past the limit, made without writing it (a sparse file).
    int fd = open((dir + "/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(ftruncate(fd, (1 << 20) + 1), 0);
    close(fd);
  }
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {dir + "/zero", "not a regular file"},
      {dir + "/folder", "not a regular file"},
      {dir + "/fifo", "not a regular file"},
      {dir + "/huge", "larger than 1 MiB"},
      {dir + "/missing", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("KSN_MESSAGE_CATALOG", c.path.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageCatalog("KSNUPRES.DLL").loadText(4250).text, builtIn);
    EXPECT_EQ(MessageCatalog("KSNUPRES.DLL").loadText(4250).text, builtIn);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(said, "\n"), 1) << said;
    EXPECT_NE(said.find(c.path), std::string::npos) << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
  }
}

}  // namespace
