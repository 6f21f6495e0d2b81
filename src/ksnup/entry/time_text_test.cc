// The display text of an entry's last update time: the atol-like reading of
// the stored count, local time by "%c", message 4228 for an entry never
// updated, and a plain count where local time has no text for the moment.
#include "ksnup/entry/time_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

struct ParseCase {
  const char* text;
  int32_t expected;
};

TEST(TimeText, CountsAreReadLikeAtolAndSaturateOutsideTheRange) {
  const ParseCase cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {" \t\n\v\f\r42", 42},
      {"+17", 17},
      {"-1", -1},
      {"007", 7},
      {"12abc", 12},
      {" 1e5", 1},
      {"0x10", 0},
      {"abc", 0},
      {"", 0},
      {"KSN_NOT_FOUND", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999999999999", INT32_MIN},
      {nullptr, 0},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ksnup::parseTimeCount(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

// strftime of the same moment, for comparison.
std::string expectedLocalText(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char buffer[100];
  std::strftime(buffer, sizeof buffer, "%c", &local);
  return buffer;
}

class TimeTextEntry : public ::testing::Test {
 protected:
  void SetUp() override { useTimeZone("UTC"); }
  void TearDown() override { useTimeZone(nullptr); }

  static void useTimeZone(const char* zone) {
    if (zone != nullptr) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string timeTextOf(const char* storedTime) {
    entry_.setTime(ConfigString(storedTime));
    return entry_.getTimeText();
  }

  ksntest::TestEnvironment env_;
  PiUpEntry entry_;
};

TEST_F(TimeTextEntry, AStoredCountShowsThatMomentInLocalTime) {
  struct Case {
    const char* stored;
    std::time_t moment;
  };
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"0", 0},
      {"KSN_NOT_FOUND", 0},       // no digits: the epoch
      {"  86400 seconds", 86400},
      {"-1", -1},                 // before the epoch is still a moment
      {"9999999999", INT32_MAX},  // saturated, not wrapped
      {"-9999999999", INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeTextOf(c.stored), expectedLocalText(c.moment)) << c.stored;
  }
  EXPECT_EQ(timeTextOf("0"), "Thu Jan  1 00:00:00 1970");
}

TEST_F(TimeTextEntry, TheTextFollowsTheLocalTimeZone) {
  const std::string utc = timeTextOf("1700000000");
  useTimeZone("XYZ-5");  // five hours east of UTC
  const std::string east = timeTextOf("1700000000");
  EXPECT_EQ(east, expectedLocalText(1700000000));
  EXPECT_NE(east, utc);
}

// The text comes from the in-memory Time, not from the store.
TEST_F(TimeTextEntry, TheTextIsMadeAfreshFromTheInMemoryTime) {
  const char* first = entry_.getTimeText();  // never set: empty text reads as 0
  EXPECT_EQ(std::string(first), expectedLocalText(0));
  entry_.writeTime(ConfigString("1700000000"), 3);
  entry_.setEntryNumber(3);
  EXPECT_EQ(std::string(entry_.getTimeText()), expectedLocalText(0));
  const char* second = entry_.getTimeText();
  EXPECT_EQ(first, second);  // always the entry's own buffer
}

TEST_F(TimeTextEntry, NeverUpdatedGivesMessage4228CutTo99Characters) {
  const std::string catalog = env_.root() + "/catalog.txt";
  const std::string longText =
      "Never updated: " + std::string(100, 'x') + " (this tail is cut away)";
  ksntest::writeFile(catalog, "4228\t" + longText + "\n");
  setenv("KSN_MESSAGE_CATALOG", catalog.c_str(), 1);
  const std::string text = timeTextOf("KSN_NEVER_UPDATED");
  EXPECT_EQ(text, longText.substr(0, 99));

  ksntest::writeFile(catalog, "4228\tNot yet updated\n");
  EXPECT_EQ(timeTextOf("KSN_NEVER_UPDATED"), "Not yet updated");
  EXPECT_EQ(timeTextOf("KSN_NEVER_UPDATED "), expectedLocalText(0));  // exact match only
}

TEST_F(TimeTextEntry, NeverUpdatedUsesTheShippedTextByDefault) {
  const std::string text = timeTextOf("KSN_NEVER_UPDATED");
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "KSN_NEVER_UPDATED");
  EXPECT_LE(text.size(), 99u);
}

struct FallbackCase {
  int64_t seconds;
  std::size_t size;
  const char* expected;
};

// Where local time has no text for a moment -- a year the calendar
// conversion cannot hold, or a text longer than the buffer -- the count
// itself is shown, never an old or undefined buffer.
TEST_F(TimeTextEntry, AMomentWithoutALocalTimeTextShowsTheCount) {
  const FallbackCase cases[] = {
      {INT64_MAX, 100, "9223372036854775807"},
      {INT64_MIN, 100, "-9223372036854775808"},
      {0, 21, "0"},                       // "%c" needs 24 characters here
      {-2147483648LL, 21, "-2147483648"},
  };
  for (const FallbackCase& c : cases) {
    char out[100];
    std::memset(out, '#', sizeof out);
    ksnup::formatLocalTime(c.seconds, out, c.size);
    EXPECT_STREQ(out, c.expected) << c.seconds;
  }
  char out[100];
  ksnup::formatLocalTime(1700000000, out, sizeof out);
  EXPECT_EQ(std::string(out), expectedLocalText(1700000000));
}

}  // namespace
