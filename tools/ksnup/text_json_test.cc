// The JSON form of stored texts: UTF-8 texts as strings, any other bytes as
// {"hex": ...}, every form read back to the same bytes, and bad forms refused.
#include "text_json.h"

#include <gtest/gtest.h>

#include "utf8.h"

namespace ksnuptool {
namespace {

TEST(TextJson, EveryTextRoundTripsAndEveryDumpIsValidUtf8) {
  struct Case {
    std::string text;
    bool asString;
  };
  const Case cases[] = {
      {"", true},
      {"C:\\Kestrin\\help", true},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xa6", true},  // 2-, 3- and 4-byte forms
      {"tab\tline\nesc\x1b[31m", true},       // control characters are valid UTF-8
      {"C:\\\x83\x65\x83\x58\x83\x67", false},  // code page 932 bytes
      {"\xc0\xaf", false},                    // overlong "/"
      {"\xed\xa0\x80", false},                // a surrogate
      {"\xf4\x90\x80\x80", false},            // past U+10FFFF
      {"\xe6\x97", false},                    // cut short
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Json value = textToJson(c.text);
    EXPECT_EQ(value.is_string(), c.asString);
    const std::string dumped = value.dump();
    EXPECT_TRUE(isValidUtf8(dumped));
    std::string back, error;
    ASSERT_TRUE(textFromJson(Json::parse(dumped), &back, &error)) << error;
    EXPECT_EQ(back, c.text);
  }
  EXPECT_EQ(textToJson("\x83\x65").dump(), R"({"hex":"8365"})");
}

TEST(TextJson, RefusesWhatNoTextCanBe) {
  const char* bad[] = {
      R"(1)", R"(null)", R"(["a"])", R"({})", R"({"hex": "8"})", R"({"hex": "zz"})",
      R"({"hex": "00"})", R"({"hex": "41", "more": 1})", R"({"hex": 65})", R"("a\u0000b")",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    std::string text = "unchanged", error;
    EXPECT_FALSE(textFromJson(Json::parse(json), &text, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(text, "unchanged");
  }
  std::string text, error;
  EXPECT_TRUE(textFromJson(Json::parse(R"({"hex": "8A5f"})"), &text, &error));
  EXPECT_EQ(text, "\x8a\x5f");
}

}  // namespace
}  // namespace ksnuptool
