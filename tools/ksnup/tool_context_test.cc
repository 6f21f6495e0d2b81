// Strict parsing of the tool's numbers: a sign, blanks, trailing text or a
// value out of range is refused, never cut or wrapped.
#include "tool_context.h"

#include <gtest/gtest.h>

namespace ksnuptool {
namespace {

TEST(ParseEntryNumber, TakesOnly1To99InPlainDigits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t number;
  };
  const Case cases[] = {
      {"1", true, 1},    {"99", true, 99},  {"07", true, 7},   {"0", false, 0},
      {"100", false, 0}, {"-1", false, 0},  {"+1", false, 0},  {" 1", false, 0},
      {"1 ", false, 0},  {"1x", false, 0},  {"0x1", false, 0}, {"", false, 0},
      {"4294967297", false, 0},  // 2^32 + 1 must not wrap to 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t number = 0;
    EXPECT_EQ(parseEntryNumber(c.text, &number), c.ok);
    if (c.ok) {
      EXPECT_EQ(number, c.number);
    }
  }
}

TEST(ParseAttributesWord, TakesTheOptionBitsInDecimalOrHex) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t word;
  };
  const Case cases[] = {
      {"0x11D", true, 0x11D},  {"0x11d", true, 0x11D}, {"285", true, 285}, {"0", true, 0},
      {"0X001", true, 1},      {"-1", false, 0},       {"+1", false, 0},   {"0x", false, 0},
      {"0x100000001", false, 0},  // past 32 bits: refused, not wrapped to 1
      {"4294967296", false, 0},   {"0x2", false, 0},   // a bit that is no option
      {"0x11D ", false, 0},       {"1e3", false, 0},   {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t word = 0;
    std::string error;
    EXPECT_EQ(parseAttributesWord(c.text, &word, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(word, c.word);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
}  // namespace ksnuptool
