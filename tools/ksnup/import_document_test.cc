// The import document's checks: a fault anywhere refuses the whole document
// and the message names the first fault and its place.
#include "import_document.h"

#include <gtest/gtest.h>

namespace ksnuptool {
namespace {

// Checks parseImportDocument from both sides: a table of documents that must be refused, then one
// that must be accepted. withEntries puts raw entry text inside a valid header, so a fault in an
// entry is the only one the parser can meet. The text is spliced in as it stands, so it may hold
// several entries separated by commas.
std::string withEntries(const std::string& entries) {
  return R"({"format": "ksnup-entries", "version": 1, "entries": [)" + entries + "]}";
}

TEST(ImportDocument, RefusesEachFaultNamingItsPlace) {
  // One byte over the limit of 256, the shortest text that must be refused.
  const std::string longText(257, 'x');
  struct Case {
    std::string document;
    std::string error;  // the message starts with it
  };
  // Each row has a single fault. A missing version gives the same message as a wrong one, places
  // count from 0, and of two equal entries the later one is named.
  const Case cases[] = {
      {"{", "malformed JSON: parse error at line 1, column 2"},
      {"[]", "the document: must be an object"},
      {R"({"format": "ksnup-entries", "entries": []})", "version: must be 1"},
      {R"({"format": "other", "version": 1, "entries": []})", "format: must be \"ksnup-entries\""},
      {R"({"format": "ksnup-entries", "version": 2, "entries": []})", "version: must be 1"},
      {R"({"format": "ksnup-entries", "version": 1, "entries": [], "extra": 1})", "extra: unknown field"},
      {withEntries(R"({"target": "t"})"), "entries[0].source: missing"},
      {withEntries(R"({"source": "s", "target": "t", "colour": "red"})"),
       "entries[0].colour: unknown field"},
      {withEntries(R"({"source": "s", "target": "t"}, {"source": 1, "target": "t"})"),
       "entries[1].source: must be a string"},
      {withEntries(R"({"source": "s", "target": "t", "description": ")" + longText + R"("})"),
       "entries[0].description: the text is 257 bytes long"},
      {withEntries(R"({"source": "s", "target": "t", "options": {"onePass": 1}})"),
       "entries[0].options.onePass: must be true or false"},
      {withEntries(R"({"source": "s", "target": "t", "options": {"twoPass": true}})"),
       "entries[0].options.twoPass: unknown option"},
      {withEntries(R"({"source": "s", "target": "t", "packageFiles": ["a", {"hex": "0"}]})"),
       "entries[0].packageFiles[1]: \"hex\" needs two digits"},
      {withEntries(R"({"source": "s", "target": "t", "number": 100})"),
       "entries[0].number: must be an entry number"},
      {withEntries(R"({"source": "s", "target": "t"}, {"source": "s", "target": "t"})"),
       "entries[1]: a second entry with the same source and target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 120));
    ImportDocument document;
    document.entries.resize(1);  // must stay as it was
    std::string error;
    EXPECT_FALSE(parseImportDocument(c.document, &document, &error));
    // Only the start is compared, so a message may go on with more detail; the whole message is
    // printed on a failure.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // A parser that emptied the document before it finished checking would leave 0 entries here.
    EXPECT_EQ(document.entries.size(), 1u);
  }
}

TEST(ImportDocument, AbsentFieldsStayUnsetAndNumbersAndTimesAreOnlyRead) {
  ImportDocument document;
  std::string error;
  ASSERT_TRUE(parseImportDocument(
      withEntries(R"({"source": {"hex": "835c"}, "target": "t", "number": 7, "lastUpdate": 1700000000,
                      "options": {"backlevel": true}, "packageFiles": []},
                     {"source": "s2", "target": "t", "lastUpdate": null, "description": ""})"),
      &document, &error))
      << error;
  ASSERT_EQ(document.entries.size(), 2u);
  const DesiredEntry& first = document.entries[0];
  // These two bytes are not valid UTF-8, so the document has to give them in the hex form.
  EXPECT_EQ(first.source, "\x83\x5c");
  EXPECT_FALSE(first.description);
  EXPECT_FALSE(first.callback);
  EXPECT_FALSE(first.options[0]);
  // An unset option does not equal true, so this checks presence and value at once.
  EXPECT_EQ(first.options[4], true);
  // An empty list is a value of its own: it asks for no package files, while an absent field
  // leaves the list alone.
  ASSERT_TRUE(first.packageFiles);
  EXPECT_TRUE(first.packageFiles->empty());
  EXPECT_EQ(document.entries[1].description, "");
  EXPECT_FALSE(document.entries[1].packageFiles);
}

}  // namespace
}  // namespace ksnuptool
