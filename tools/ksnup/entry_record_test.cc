// The parts of the entry shape that the end-to-end tests cannot reach
// through the tool: stored update times of every form, and option names.
#include "entry_record.h"

#include <gtest/gtest.h>

#include "ksnup/ksnup.h"

namespace ksnuptool {
namespace {

TEST(EntryRecord, LastUpdateIsNullACountOrTheStoredText) {
  struct Case {
    std::string stored;
    Json json;
  };
  const Case cases[] = {
      {"KSN_NEVER_UPDATED", nullptr},
      {"1700000000", 1700000000},
      {"0", 0},
      {"999999999999999999", 999999999999999999LL},
      {"9999999999999999999", "9999999999999999999"},  // past what a count holds: kept as text
      {"-5", "-5"},
      {" 12", " 12"},
      {"12abc", "12abc"},
      {"", ""},
      {"\x83\x65", Json{{"hex", "8365"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(lastUpdateToJson(c.stored), c.json);
  }
}

TEST(EntryRecord, OptionsByName) {
  EXPECT_EQ(optionNames(0), "-");
  EXPECT_EQ(optionNames(UPATTR_FILE_DRIVEN | UPATTR_ONE_PASS), "file-driven,one-pass");
  EXPECT_EQ(optionNames(0x11D), "file-driven,pkg-driven,subdirectory,one-pass,backlevel");
  EntryRecord record;
  record.attributes = UPATTR_BACKLEVEL;
  const Json options = entryToJson(record)["options"];
  EXPECT_EQ(options, Json::parse(R"({"fileDriven": false, "pkgDriven": false,
                                     "subdirectory": false, "onePass": false, "backlevel": true})"));
}

}  // namespace
}  // namespace ksnuptool
