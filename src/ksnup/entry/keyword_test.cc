// PiUpKeyword as an object: its store binding, copying, assignment and
// comparison of that binding only, and the in-memory copies.
#include <gtest/gtest.h>

#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

class KeywordTest : public ::testing::Test {
 protected:
  // Puts distinct values into every in-memory field.
  static void fill(PiUpKeyword& keyword) {
    keyword.setStatus(inUseText);
    keyword.setTarget(ConfigString("C:\\target"));
    keyword.setSource(ConfigString("\\\\server\\share"));
    keyword.setDescription(ConfigString("description"));
    keyword.setTime(ConfigString("1700000000"));
    keyword.setCallbackDLL(ConfigString("cb.dll"));
    keyword.setOnePass(1);
    keyword.setSubDirectory(1);
    keyword.setPkgDriven(1);
    keyword.setFileDriven(1);
    keyword.setBacklevel(1);
  }

  static void expectEmpty(PiUpKeyword& keyword) {
    EXPECT_EQ(keyword.getStatus().text, "");
    EXPECT_EQ(keyword.getTarget().text, "");
    EXPECT_EQ(keyword.getSource().text, "");
    EXPECT_EQ(keyword.getDescription().text, "");
    EXPECT_EQ(keyword.getTime().text, "");
    EXPECT_EQ(keyword.getCallbackDLL().text, "");
  }

  ksntest::TestEnvironment env_;
};

TEST_F(KeywordTest, IsBoundToTheStoreOfUpdateEntries) {
  PiUpKeyword keyword(1);
  EXPECT_EQ(keyword.identifier().text, "Update entries");
  EXPECT_EQ(keyword.component().text, "Update");
  EXPECT_EQ(keyword.scope().text, ">>CURUSER");
  expectEmpty(keyword);
  EXPECT_EQ(keyword.getReserved(), 0);
}

// Two keywords made alike reach the same values.
TEST_F(KeywordTest, KeywordsMadeAlikeShareTheirValues) {
  PiUpKeyword writer(1);
  PiUpKeyword reader(0);
  writer.writeDescription(ConfigString("shared"), 4);
  EXPECT_EQ(reader.readDescription(4).text, "shared");
  EXPECT_TRUE(writer == reader);
  EXPECT_FALSE(writer != reader);
}

TEST_F(KeywordTest, ACopyTakesTheBindingButNoneOfTheAttributes) {
  PiUpKeyword original(1);
  fill(original);
  PiUpKeyword copy(original);
  expectEmpty(copy);
  EXPECT_TRUE(copy == original);
  EXPECT_EQ(copy.identifier().text, "Update entries");
  // The copy reaches the same store.
  original.writeStatus(inUseText, 9);
  EXPECT_EQ(copy.readStatus(9).text, "KSN_IN_USE");
}

TEST_F(KeywordTest, AssignmentTakesTheBindingAndKeepsTheAttributes) {
  PiUpKeyword target(1);
  fill(target);
  PiUpKeyword source(1);
  source.setDescription(ConfigString("from the source"));
  target = source;
  EXPECT_EQ(target.getDescription().text, "description");
  EXPECT_EQ(target.getOnePass(), 1);
  EXPECT_EQ(target.saveAll(1), 0);  // writable is kept too
  EXPECT_TRUE(target == source);

  PiUpKeyword& self = target;
  target = self;
  EXPECT_EQ(target.getDescription().text, "description");
  EXPECT_EQ(target.getTime().text, "1700000000");
  EXPECT_TRUE(target == self);
}

// The comparison and assignment see the binding: a keyword bound elsewhere
// differs, and assigning it carries the other binding over.
TEST_F(KeywordTest, ComparisonAndAssignmentFollowTheBinding) {
  PiUpKeyword updateEntries(1);
  PiUpKeyword rebound(1);
  const PiBbIdentifierBasedKeyWord elsewhere(ConfigString("Other entries"), ConfigString("Update"),
                                             ConfigString(">>CURUSER"), 3, 0);
  static_cast<PiAdConfiguration&>(rebound) = elsewhere;
  EXPECT_FALSE(rebound == updateEntries);
  EXPECT_TRUE(rebound != updateEntries);

  // Loaded attributes play no part in the comparison.
  PiUpKeyword loaded(1);
  fill(loaded);
  EXPECT_TRUE(loaded == updateEntries);

  PiUpKeyword target(1);
  target = rebound;
  EXPECT_TRUE(target == rebound);
  EXPECT_EQ(target.identifier().text, "Other entries");
}

TEST_F(KeywordTest, InMemoryCopiesAreKeptAsGiven) {
  PiUpKeyword keyword(1);
  ConfigString& description = keyword.getDescription();
  keyword.setDescription(ConfigString("new text"));
  EXPECT_EQ(description.text, "new text");  // the reference is the field itself

  // Flag setters store the integer unchanged.
  keyword.setOnePass(5);
  keyword.setBacklevel(-1);
  keyword.setSubDirectory(2);
  keyword.setPkgDriven(0);
  keyword.setFileDriven(7);
  EXPECT_EQ(keyword.getOnePass(), 5);
  EXPECT_EQ(keyword.getBacklevel(), -1);
  EXPECT_EQ(keyword.getSubDirectory(), 2);
  EXPECT_EQ(keyword.getPkgDriven(), 0);
  EXPECT_EQ(keyword.getFileDriven(), 7);

  // String setters assign the text and the first tag; the field keeps its
  // second tag, and getters give copies with both.
  ConfigString tagged("tagged");
  tagged.firstTag = 11;
  tagged.secondTag = 22;
  keyword.setSource(tagged);
  const ConfigString source = keyword.getSource();
  EXPECT_EQ(source.text, "tagged");
  EXPECT_EQ(source.firstTag, 11);
  EXPECT_EQ(source.secondTag, 1);
  ConfigString copy = keyword.getSource();
  copy.text = "changed";
  EXPECT_EQ(keyword.getSource().text, "tagged");  // a copy, not the field
}

}  // namespace
