// The product level check on real level files of a source and a target
// directory on drive C: its four results and the message each one records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/drive_map_fixture.h"
#include "ksnup/engine.h"
#include "ksnup/engine/engine_test_support.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ksntest::LoggedMessage;

// The paths as checkProductLevel builds them from the default directories, and so as its messages
// name them.
const std::string kSourceLevel = "C:\\src\\QPTFIDX";
const std::string kTargetLevel = "C:\\tgt\\QPTFIDX";

// Member order matters: drives_ is built on env_, and c_ comes from drives_. SetUp then creates
// both directories empty, so a test starts without level files.
class ProductLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ksntest::useTestCatalog(env_);
    fs::create_directories(c_ + "/src");
    fs::create_directories(c_ + "/tgt");
  }

  // Writes a level file with the given last-write time (seconds).
  void writeLevel(const std::string& folder, const std::string& contents, time_t seconds) {
    const std::string path = c_ + "/" + folder + "/QPTFIDX";
    ksntest::writeFile(path, contents);
    // The second entry is the last-write time. Whole seconds with zero nanoseconds make two files
    // given the same value compare as equal.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Has to come after the write, which would otherwise set the time to the present.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  int32_t check(const char* source = "C:\\src", const char* target = "C:\\tgt") {
    SourceTargetPaths paths{ConfigString(source), ConfigString(target)};
    return checkProductLevel(paths);
  }

  std::vector<LoggedMessage> logged() const { return ksntest::loggedMessages(env_); }

  ksntest::TestEnvironment env_;
  ksntest::DriveMap drives_{env_};
  std::string c_ = drives_.mapDrive('c');
};

TEST_F(ProductLevelTest, ResultsAndTheirMessages) {
  struct Case {
    const char* title;
    // An absent value means no file, while "" means a file with no bytes; a source gives result 1
    // for the first and 2 for the second.
    std::optional<std::string> source;  // level file contents; nothing: no file
    std::optional<std::string> target;
    // True gives both files the same time, which ends the check before any text is read: V1R1M1
    // against V2R2M2 then still gives 0.
    bool sameTime;
    // For V1R2M3 against V1R5M3 the letters match and so does position 1, then '2' against '5' at
    // position 3 gives 3.
    int32_t result;
    std::string message;  // "" when none is recorded
  } cases[] = {
      {"equal times decide without reading", "V1R1M1", "V2R2M2xx", true, 0, ""},
      {"equal texts, different times", "V1R2M3 rest", "V1R2M3", false, 0, ""},
      {"a difference at position 3", "V1R2M3", "V1R5M3", false, 3,
       "levels differ <" + kTargetLevel + ">"},
      {"a target above the source differs as well", "V1R2M3", "V9R2M3", false, 3,
       "levels differ <" + kTargetLevel + ">"},
      {"a lower-case v in the source names the target", "v1R2M3", "V1R2M3", false, 2,
       "malformed level <" + kTargetLevel + ">"},
      {"a malformed target", "V1R2M3", "V1R2X3", false, 2,
       "malformed level <" + kTargetLevel + ">"},
      {"a missing source whatever the target", std::nullopt, "V1R2M3", false, 1,
       "source level unreadable <" + kSourceLevel + ">"},
      {"no target: V0R0M0 against the source", "V1R0M0", std::nullopt, false, 3,
       "levels differ <" + kTargetLevel + ">"},
      {"no target and a source at V0R0M0", "V0R0M0", std::nullopt, false, 0, ""},
      // A short file fills only what it holds; the rest reads as NUL.
      {"a source shorter than six bytes", "V1R2", "V1R2M3", false, 2,
       "malformed level <" + kTargetLevel + ">"},
      {"an empty source", "", "V1R2M3", false, 2, "malformed level <" + kTargetLevel + ">"},
      {"two equal short files", "V1R2M", "V1R2M", false, 0, ""},
  };
  for (const Case& c : cases) {
    // A file left from the previous case would spoil the cases without one. Removing a missing
    // file is no error.
    fs::remove(c_ + "/src/QPTFIDX");
    fs::remove(c_ + "/tgt/QPTFIDX");
    if (c.source) writeLevel("src", *c.source, 1000000);
    // Unless the case asks for equal times, the target's differs from the source's 1000000, which
    // forces the texts to be compared.
    if (c.target) writeLevel("tgt", *c.target, c.sameTime ? 1000000 : 2000000);
    const std::size_t before = logged().size();
    EXPECT_EQ(check(), c.result) << c.title;
    std::vector<LoggedMessage> after = logged();
    if (c.message.empty()) {
      EXPECT_EQ(after.size(), before) << c.title;
    } else {
      // Exactly one new entry is required, and the log is then known to be non-empty for back().
      ASSERT_EQ(after.size(), before + 1) << c.title;
      EXPECT_EQ(after.back(), (LoggedMessage{"-", c.message})) << c.title;
    }
  }
}

// A directory named QPTFIDX plays the unreadable file: the search finds it, but no level text can
// be read from it. On the source side that ends the check with 1, on the target side it counts as
// V0R0M0.
TEST_F(ProductLevelTest, LevelFilesThatCannotBeRead) {
  // Found by the search, yet no file to read.
  fs::create_directories(c_ + "/src/QPTFIDX");
  writeLevel("tgt", "V1R2M3", 2000000);
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(logged().back(), (LoggedMessage{"-", "source level unreadable <" + kSourceLevel + ">"}));

  // An unreadable target stands at V0R0M0.
  fs::remove(c_ + "/src/QPTFIDX");
  // The plain file has to go first, since a directory of the same name cannot be created over it.
  fs::remove(c_ + "/tgt/QPTFIDX");
  writeLevel("src", "V0R0M0", 1000000);
  fs::create_directories(c_ + "/tgt/QPTFIDX");
  EXPECT_EQ(check(), 0);
  // Position 3 now holds '1' against the '0' of the assumed V0R0M0, so the result turns from 0 to
  // 3.
  writeLevel("src", "V0R1M0", 1000000);
  EXPECT_EQ(check(), 3);
}

TEST_F(ProductLevelTest, ATrailingBackslashKeepsBothSeparators) {
  // No level file exists yet, so the source search fails and the message shows the path exactly as
  // it was joined.
  EXPECT_EQ(check("C:\\src\\", "C:\\tgt\\"), 1);
  EXPECT_EQ(logged().back(),
            (LoggedMessage{"-", "source level unreadable <C:\\src\\\\QPTFIDX>"}));
  // The doubled separator still reaches the files.
  writeLevel("src", "V1R1M1", 1000000);
  // Differs from the source only at position 5, the last one compared, so result 3 shows that both
  // files were found and read.
  writeLevel("tgt", "V1R1M2", 2000000);
  EXPECT_EQ(check("C:\\src\\", "C:\\tgt\\"), 3);
  EXPECT_EQ(logged().back(), (LoggedMessage{"-", "levels differ <C:\\tgt\\\\QPTFIDX>"}));
}

TEST_F(ProductLevelTest, SourceOnAShareTargetOnAMissingDrive) {
  const std::string share = drives_.makeShare("server", "updates");
  // No time is set here: with no target file found, the times are not compared.
  ksntest::writeFile(share + "/QPTFIDX", "V2R0M0");
  // The target on drive D is not found and stands at V0R0M0, so '2' against '0' at position 1
  // gives 3 and not an error of its own.
  EXPECT_EQ(check("\\\\server\\updates", "D:\\tgt"), 3);
  EXPECT_EQ(logged().back(), (LoggedMessage{"-", "levels differ <D:\\tgt\\QPTFIDX>"}));
  EXPECT_EQ(check("\\\\server\\missing", "C:\\tgt"), 1);
}

}  // namespace
