// Key building and the constant texts of update entries.
#include "ksnup/entry/keys.h"

#include <gtest/gtest.h>

#include <climits>

#include "ksnup/update_entry.h"

namespace {

using ksnup::buildKey;

// The template is plain text that the test wraps in a ConfigString, and only the text of the
// result is compared; the tags have their own test below.
struct KeyCase {
  const char* keyTemplate;
  int32_t entry;
  const char* expected;
};

TEST(Keys, EntryNumberReplacesTheFirstPlaceholderOnly) {
  // The INT32_MIN row yields the longest number text, 11 characters, which exactly fills the digit
  // buffer behind buildKey.
  const KeyCase cases[] = {
      {"UPDT.%1.Status", 7, "UPDT.7.Status"},
      {"UPDT.%1.Time", 42, "UPDT.42.Time"},
      {"UPDT.%1.Description", 99, "UPDT.99.Description"},
      {"UPDT.%1.Source", 0, "UPDT.0.Source"},
      {"UPDT.%1.Target", -5, "UPDT.-5.Target"},
      {"UPDT.%1.OnePass", INT32_MIN, "UPDT.-2147483648.OnePass"},
      {"UPDT.%1.Backlevel", INT32_MAX, "UPDT.2147483647.Backlevel"},
      {"%1.%1", 3, "3.%1"},            // only the first occurrence
      {"no placeholder", 3, "no placeholder"},
      {"%1", 12, "12"},
      {"", 12, ""},
      {"%%11", 5, "%51"},              // the first "%1" starts at the second '%'
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(buildKey(ConfigString(c.keyTemplate), c.entry).text, c.expected)
        << c.keyTemplate << " with " << c.entry;
  }
}

struct PackageKeyCase {
  int32_t entry;
  int32_t package;
  const char* expected;
};

TEST(Keys, PackageKeysKeepTheirFinalPoint) {
  // Unequal numbers reveal swapped arguments: 12 and 100 the wrong way round would give
  // "UPDT.100.Package.12.". Position 101 matters although adding stops at 99, because a removal
  // that reaches position 100 reads the one after it.
  const PackageKeyCase cases[] = {
      {12, 100, "UPDT.12.Package.100."},
      {12, 3, "UPDT.12.Package.3."},
      {1, 1, "UPDT.1.Package.1."},
      {99, 101, "UPDT.99.Package.101."},
      {-1, -2, "UPDT.-1.Package.-2."},
  };
  for (const PackageKeyCase& c : cases) {
    EXPECT_EQ(buildKey(ksnup::kPackageKey, c.entry, c.package).text, c.expected);
  }
}

// The second replacement works on the result of the first: a "%2" in a
// template without "%1" is still replaced, and a template "%1%2" gets both.
TEST(Keys, PackageNumberGoesIntoTheResultOfTheFirstReplacement) {
  // The order in the template does not matter: "%2.%1" becomes "%2.4" and then "8.4".
  EXPECT_EQ(buildKey(ConfigString("%2.%1"), 4, 8).text, "8.4");
  EXPECT_EQ(buildKey(ConfigString("%1%2"), 4, 8).text, "48");
  // Without a "%1" the entry number 4 leaves no trace in the key.
  EXPECT_EQ(buildKey(ConfigString("a.%2.%2"), 4, 8).text, "a.8.%2");
}

TEST(Keys, KeysAreFreshStringsWithDefaultTags) {
  ConfigString key = buildKey(ksnup::kStatusKey, 1);
  // buildKey copies only the template's text into a new ConfigString, so the tags are the defaults
  // whatever the template carries.
  EXPECT_EQ(key.firstTag, 0);
  EXPECT_EQ(key.secondTag, 1);
  EXPECT_EQ(ksnup::kStatusKey.text, "UPDT.%1.Status");  // the template is untouched
}

TEST(Keys, TemplatesAndTextsHoldTheSystemsOwnTexts) {
  // Pointers let the loop check the library's own objects instead of copies. The key texts must
  // stay fixed, since values already stored under them would no longer be found after a change.
  const std::pair<const ConfigString*, const char*> constants[] = {
      {&ksnup::kStatusKey, "UPDT.%1.Status"},
      {&ksnup::kDescriptionKey, "UPDT.%1.Description"},
      {&ksnup::kSourceKey, "UPDT.%1.Source"},
      {&ksnup::kTargetKey, "UPDT.%1.Target"},
      {&ksnup::kTimeKey, "UPDT.%1.Time"},
      {&ksnup::kOnePassKey, "UPDT.%1.OnePass"},
      {&ksnup::kSubDirectoryKey, "UPDT.%1.SubDirectory"},
      {&ksnup::kPkgDrivenKey, "UPDT.%1.PkgDriven"},
      {&ksnup::kFileDrivenKey, "UPDT.%1.FileDriven"},
      {&ksnup::kBacklevelKey, "UPDT.%1.Backlevel"},
      {&ksnup::kCallbackDLLKey, "UPDT.%1.CallbackDLL"},
      {&ksnup::kPackageKey, "UPDT.%1.Package.%2."},
      {&ksnup::kEntriesIdentifier, "Update entries"},
      {&inUseText, "KSN_IN_USE"},
      {&notFoundText, "KSN_NOT_FOUND"},
      {&deleteText, "KSN_DELETE"},
      {&availableText, "KSN_AVAILABLE"},
      {&neverUpdatedText, "KSN_NEVER_UPDATED"},
  };
  for (const auto& [constant, text] : constants) {
    EXPECT_EQ(constant->text, text);
    // The tag checks compare bare numbers, so the text is added to tell which constant failed.
    EXPECT_EQ(constant->firstTag, 0) << text;
    EXPECT_EQ(constant->secondTag, 1) << text;
  }
}

}  // namespace
