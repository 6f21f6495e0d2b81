// The lead-byte tables, multibyte stepping and searching, and the choice of
// the active code page.
#include "host/code_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/test_env.h"

namespace {

using host::CodePage;
using std::string_view;

// The bytes sit on both sides of each range edge. For 932, 0xA0 and 0xDF bound the gap between the
// two lead ranges. 0xE3 begins a multibyte character in UTF-8, yet 65001 has no lead bytes here
// because only the double-byte pages step in pairs.
TEST(CodePageTest, LeadBytesOfTheDoubleByteCodePages) {
  struct Case {
    uint32_t codePage;
    unsigned char byte;
    bool lead;
  } cases[] = {
      {932, 0x80, false}, {932, 0x81, true},  {932, 0x9F, true},  {932, 0xA0, false},
      {932, 0xDF, false}, {932, 0xE0, true},  {932, 0xFC, true},  {932, 0xFD, false},
      {936, 0x80, false}, {936, 0x81, true},  {936, 0xFE, true},  {936, 0xFF, false},
      {949, 0x81, true},  {949, 0xFE, true},  {950, 0x81, true},  {950, 0xFF, false},
      {1252, 0x81, false}, {65001, 0xE3, false}, {932, 0x5C, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePage(c.codePage).isLeadByte(c.byte), c.lead)
        << c.codePage << " byte " << static_cast<int>(c.byte);
  }
}

TEST(CodePageTest, ATrailByteBackslashIsNoSeparator) {
  // 0x95 0x5C is one Shift-JIS character whose second byte is a backslash.
  const string_view text("\x95\x5C\\x\\", 5);
  // Offset 0 holds a lead byte, so the scan steps from 0 to 2 and never looks at the 0x5C at
  // offset 1.
  EXPECT_EQ(CodePage(932).find(text, '\\'), 2u);
  EXPECT_EQ(CodePage(932).find(text, '\\', 3), 4u);
  // The search resumes one byte past each match, which stays on a character boundary because a
  // match is always a single-byte character: 2, then 4, then npos.
  EXPECT_EQ(CodePage(932).findLast(text, '\\'), 4u);
  EXPECT_EQ(CodePage(1252).find(text, '\\'), 1u);
  // The pair fills the whole text, so one step goes from 0 to 2, the end, and the loop stops
  // without a match.
  EXPECT_EQ(CodePage(936).find(string_view("\x81\x5C", 2), '\\'), string_view::npos);
  EXPECT_EQ(CodePage(932).find(text, '\\', 5), string_view::npos);
}

TEST(CodePageTest, SteppingNeverPassesTheEnd) {
  const CodePage sjis(932);
  // The literal is split because a hex escape takes every hex digit after it: "\x5Ca" would be
  // read as one escape.
  EXPECT_EQ(sjis.next(string_view("\x95\x5C" "a", 3), 0), 2u);
  EXPECT_EQ(sjis.next(string_view("a\x95", 2), 1), 2u);  // a lone lead byte at the end
  EXPECT_EQ(sjis.next(string_view("ab", 2), 2), 2u);
  // Three characters of "\x95\x5C:\x95\x5C" are five bytes.
  EXPECT_EQ(sjis.advance(string_view("\x95\x5C:\x95\x5Cz", 6), 0, 3), 5u);
  // Code page 1252 counts bytes, so three characters end at offset 3, where 932 would have reached
  // the end.
  EXPECT_EQ(CodePage(1252).advance(string_view("\x95\x5C:\x95", 4), 0, 3), 3u);
  // Running out of text ends the loop with five of the seven steps unused.
  EXPECT_EQ(sjis.advance(string_view("ab", 2), 0, 7), 2u);
}

// Names are compared in upper case without '-' and '_', but a dot stays: "ANSI_X3.4-1968" becomes
// "ANSIX3.41968". CP1251 is not in the table and is computed from its last digit, 1250 + 1;
// TIS-620 matches nothing and gets the 1252 default.
TEST(CodePageTest, CodeSetNames) {
  struct Case {
    const char* codeSet;
    uint32_t codePage;
  } cases[] = {
      {"SHIFT_JIS", 932}, {"sjis", 932},   {"CP932", 932},  {"GBK", 936},
      {"GB2312", 936},    {"EUC-KR", 949}, {"BIG5", 950},   {"Big5-HKSCS", 950},
      {"UTF-8", 65001},   {"utf8", 65001}, {"ANSI_X3.4-1968", 20127},
      {"ISO-8859-1", 28591}, {"CP1251", 1251}, {"WINDOWS-1250", 1250}, {"TIS-620", 1252},
  };
  for (const Case& c : cases) EXPECT_EQ(host::codePageOfCodeSet(c.codeSet), c.codePage) << c.codeSet;
}

TEST(CodePageTest, TheActiveCodePageFollowsKsnAcpThenTheLocale) {
  ksntest::TestEnvironment env;
  // LC_ALL is looked at first, so LANG and LC_CTYPE of the machine running the test cannot change
  // the result.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(host::activeCodePage().number(), 20127u);
  setenv("KSN_ACP", "932", 1);
  EXPECT_EQ(host::activeCodePage().number(), 932u);
  EXPECT_TRUE(host::activeCodePage().isDoubleByte());
  // A rejected value counts as none, so the locale decides again. "99999999" is given up at its
  // fifth digit, when the number passes 65535.
  for (const char* invalid : {"", "93x", "-1", "99999999"}) {
    setenv("KSN_ACP", invalid, 1);
    EXPECT_EQ(host::activeCodePage().number(), 20127u) << '"' << invalid << '"';
  }
  unsetenv("KSN_ACP");
  unsetenv("LC_ALL");
}

// The locale's code set is loaded once per setting; a changed setting must
// still be seen, in either direction, and LC_ALL must still win over LANG.
TEST(CodePageTest, TheActiveCodePageFollowsAChangedLocaleSetting) {
  ksntest::TestEnvironment env;
  const char* savedLang = std::getenv("LANG");
  // Copied because the setenv and unsetenv calls below may invalidate the text getenv returned;
  // afterwards the pointer only tells whether LANG was set.
  const std::string lang = savedLang != nullptr ? savedLang : "";
  // LC_CTYPE ranks above LANG and would hide it in the steps that leave LC_ALL unset or empty.
  unsetenv("LC_CTYPE");
  struct Step {
    const char* lcAll;  // null: unset
    const char* lang;
    uint32_t codePage;
  } steps[] = {
      {"C", nullptr, 20127},       {"C.UTF-8", nullptr, 65001}, {"C", nullptr, 20127},
      {nullptr, "C.UTF-8", 65001}, {"C", "C.UTF-8", 20127},     {"", "C.UTF-8", 65001},
  };
  for (const Step& step : steps) {
    // The second ask meets an unchanged setting and is answered from the stored code page, which
    // must equal the freshly loaded one. In the last step an empty LC_ALL counts as unset, so LANG
    // decides.
    for (int ask = 0; ask < 2; ++ask) {
      if (step.lcAll != nullptr) setenv("LC_ALL", step.lcAll, 1); else unsetenv("LC_ALL");
      if (step.lang != nullptr) setenv("LANG", step.lang, 1); else unsetenv("LANG");
      EXPECT_EQ(host::activeCodePage().number(), step.codePage)
          << (step.lcAll ? step.lcAll : "(unset)") << " / " << (step.lang ? step.lang : "(unset)");
    }
  }
  unsetenv("LC_ALL");
  if (savedLang != nullptr) setenv("LANG", lang.c_str(), 1); else unsetenv("LANG");
}

}  // namespace
