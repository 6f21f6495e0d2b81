// Terminal display: control characters and stray bytes escaped, widths
// counted as a terminal shows them, tables aligned without trailing blanks.
#include "text_table.h"

#include <gtest/gtest.h>

namespace ksnuptool {
namespace {

TEST(DisplayText, EscapesWhatCouldHarmATerminal) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"C:\\Kestrin\\help", "C:\\Kestrin\\help"},  // backslashes stay
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J", "\\x1b[2J"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x85", "\\u{0085}"},                   // a C1 control
      {"evil\xe2\x80\xaetxt", "evil\\u{202E}txt"},  // a right-to-left override
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"\x83\x65", "\\x83e"},                      // not UTF-8: byte by byte
      {"\xe6\x97", "\\xe6\\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(displayText(c.text), c.shown);
  }
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},                // é: two bytes, one column
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},   // two wide characters
      {"e\xcc\x81", 1},                  // e and a combining accent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(displayWidth(c.text), c.width);
  }
}

TEST(RenderTable, AlignsByWidthAndEndsNoLineInBlanks) {
  const std::string table = renderTable(
      {"NUM", "NAME", "NOTE"},
      {{"1", "\xe6\x97\xa5\xe6\x9c\xac", ""}, {"22", "ab\x1b", "x"}});
  EXPECT_EQ(table,
            "NUM  NAME    NOTE\n"
            "1    \xe6\x97\xa5\xe6\x9c\xac\n"
            "22   ab\\x1b  x\n");
}

TEST(RenderFields, AlignsTheValues) {
  EXPECT_EQ(renderFields({{"a", "1"}, {"longer", "two\nlines"}, {"empty", ""}}),
            "a:       1\n"
            "longer:  two\\nlines\n"
            "empty:\n");
}

}  // namespace
}  // namespace ksnuptool
