// The rules of ConfigString that the update records rely on: how it is
// built, what a copy and an assignment carry over, and what equality looks at.
#include "ksncore/config_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds ConfigString values from each kind of source, then copies, assigns and compares them,
// checking the text and the two tags separately. Construction sets the tags to 0 and 1, so the
// other tests first store different numbers to tell a carried tag from a default one. The copy
// constructor takes both tags, assignment leaves the target's second tag alone, and equality
// ignores both.
TEST(ConfigStringTest, ConstructionGivesTextAndTagsZeroAndOne) {
  struct Case {
    const char* name;
    ConfigString value;
    std::string text;
  };
  const Case cases[] = {
      {"default", ConfigString(), ""},
      {"null pointer", ConfigString(static_cast<const char*>(nullptr)), ""},
      {"empty C string", ConfigString(""), ""},
      {"C string", ConfigString("UPDT.7.Status"), "UPDT.7.Status"},
      {"std::string", ConfigString(std::string("a\0b", 3)), std::string("a\0b", 3)},
      {"string_view", ConfigString(std::string_view("KSN_IN_USE")), "KSN_IN_USE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.text, c.text);
    EXPECT_EQ(c.value.firstTag, 0);
    EXPECT_EQ(c.value.secondTag, 1);
  }
}

TEST(ConfigStringTest, CopyCarriesTextAndBothTags) {
  ConfigString original("value");
  original.firstTag = 7;
  original.secondTag = 9;
  ConfigString copy(original);
  EXPECT_EQ(copy.text, "value");
  EXPECT_EQ(copy.firstTag, 7);
  EXPECT_EQ(copy.secondTag, 9);
}

TEST(ConfigStringTest, AssignmentKeepsTheTargetsSecondTag) {
  ConfigString source("from store");
  source.firstTag = 5;
  source.secondTag = 6;

  ConfigString copied("old");
  // 42 differs from the default 1 and the source's 6, so the later check shows which tag survived.
  copied.secondTag = 42;
  copied = source;
  EXPECT_EQ(copied.text, "from store");
  EXPECT_EQ(copied.firstTag, 5);
  EXPECT_EQ(copied.secondTag, 42);

  ConfigString moved("old");
  moved.secondTag = 43;
  // The temporary is a copy that holds second tag 6, yet the target must keep 43.
  moved = ConfigString(source);
  EXPECT_EQ(moved.text, "from store");
  EXPECT_EQ(moved.firstTag, 5);
  EXPECT_EQ(moved.secondTag, 43);

  // Source and target are one object here, so assignment must not lose the text before reading it.
  ConfigString& self = copied;
  copied = self;
  EXPECT_EQ(copied.text, "from store");
  EXPECT_EQ(copied.secondTag, 42);
}

TEST(ConfigStringTest, EqualityComparesTheWholeTextOnly) {
  ConfigString tagged("KSN_AVAILABLE");
  tagged.firstTag = 3;
  tagged.secondTag = 4;
  EXPECT_TRUE(tagged == ConfigString("KSN_AVAILABLE"));
  EXPECT_TRUE(tagged == std::string_view("KSN_AVAILABLE"));
  EXPECT_FALSE(tagged == ConfigString("ksn_available"));  // case counts
  EXPECT_FALSE(tagged == ConfigString("KSN_AVAILABLE "));
  EXPECT_FALSE(tagged == ConfigString("KSN_AVAIL"));
  // The length 3 keeps the bytes after the NUL; a comparison that stopped there would call both
  // texts "a".
  EXPECT_FALSE(ConfigString(std::string("a\0b", 3)) == ConfigString("a"));
}

}  // namespace
