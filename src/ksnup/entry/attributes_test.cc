// Attribute persistence: the store reads with their rules, the writes with
// their texts and orders (observed below the store), the attributes word,
// the reset of an entry number, and the bulk load and save.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "entry/store_observer.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

using ksntest::StoreWrite;

// Spells the key as literal text instead of calling buildKey, so a changed key template makes
// these tests fail. Entry 7 with "Status" gives "UPDT.7.Status". Package names bring their own
// closing dot: entry 9 with "Package.1." gives "UPDT.9.Package.1.".
std::string key(int32_t entry, const char* attribute) {
  return "UPDT." + std::to_string(entry) + "." + attribute;
}

// Pairs an attribute's name with the reader and writer that must use its key. The pointers to
// members let one test body run over each pair, so a further text attribute needs a row in the
// table rather than a new test.
struct TextAttribute {
  const char* name;
  ConfigString (PiUpKeyword::*read)(int32_t) const;
  void (PiUpKeyword::*write)(const ConfigString&, int32_t);
};

const TextAttribute kTextAttributes[] = {
    {"Status", &PiUpKeyword::readStatus, &PiUpKeyword::writeStatus},
    {"Description", &PiUpKeyword::readDescription, &PiUpKeyword::writeDescription},
    {"Source", &PiUpKeyword::readSource, &PiUpKeyword::writeSource},
    {"Target", &PiUpKeyword::readTarget, &PiUpKeyword::writeTarget},
    {"Time", &PiUpKeyword::readTime, &PiUpKeyword::writeTime},
    {"CallbackDLL", &PiUpKeyword::readCallbackDLL, &PiUpKeyword::writeCallbackDLL},
};

// The flag counterpart of TextAttribute. setOnlyIfOne selects which of the two expected results in
// a ReadRuleCase applies to the flag.
struct FlagAttribute {
  const char* name;
  int32_t (PiUpKeyword::*read)(int32_t) const;
  void (PiUpKeyword::*write)(int32_t, int32_t);
  bool setOnlyIfOne;  // Backlevel's rule; the others are set unless "0"
};

// These five flags make up the attributes word. RequireSignature has accessors of the same shape
// but takes no part in that word, in resetEntry or in saveAll, and has no row here.
const FlagAttribute kFlagAttributes[] = {
    {"OnePass", &PiUpKeyword::readOnePass, &PiUpKeyword::writeOnePass, false},
    {"SubDirectory", &PiUpKeyword::readSubDirectory, &PiUpKeyword::writeSubDirectory, false},
    {"PkgDriven", &PiUpKeyword::readPkgDriven, &PiUpKeyword::writePkgDriven, false},
    {"FileDriven", &PiUpKeyword::readFileDriven, &PiUpKeyword::writeFileDriven, false},
    {"Backlevel", &PiUpKeyword::readBacklevel, &PiUpKeyword::writeBacklevel, true},
};

// The environment is declared first, so it is set up before the keyword object and the observer
// and is destroyed after both. The tests compare exact lists of writes, so each one drains the
// observer after its own preparation.
class AttributesTest : public ::testing::Test {
 protected:
  AttributesTest() {
    (void)keyword_.readStatus(1);  // creates the store for the observer
    observer_ = std::make_unique<ksntest::StoreObserver>(env_.storePath());
  }

  // Goes past the per-attribute writers, so a test can plant texts they would not produce, such as
  // "old" or "true" under a flag's key. The observer records these writes too, hence the
  // takeWrites calls that discard them before the step under test.
  void store(const std::string& k, const std::string& value) {
    keyword_.setAttributeValue(ConfigString(k), ConfigString(value));
  }
  // Reads by raw key, so a check on the store does not depend on the attribute reader being right.
  std::string stored(const std::string& k) const {
    return keyword_.getAttributeValue(ConfigString(k), ConfigString("<absent>"), 0x80000000u).text;
  }

  // Every attribute of `entry` holds a value that no reset or save writes.
  void fillEntry(int32_t entry) {
    // Rewriting a text the key already holds produces no observed write. Starting from "old",
    // which neither a reset nor a save writes, makes each of their writes visible.
    for (const TextAttribute& a : kTextAttributes) store(key(entry, a.name), "old");
    for (const FlagAttribute& f : kFlagAttributes) store(key(entry, f.name), "old");
    store(key(entry, "Package.1."), "a");
    store(key(entry, "Package.2."), "b");
    store(key(entry, "Package.3."), "c");
    // Number 4 is left out on purpose: removal and lookup count up from 1 and stop at the first
    // number that holds nothing, so this file tests where they stop.
    store(key(entry, "Package.5."), "beyond the gap");
    (void)observer_->takeWrites();
  }

  ksntest::TestEnvironment env_;
  PiUpKeyword keyword_{1};
  // Held by pointer because it can be built only after the read in the constructor body, not in
  // the member initializers.
  std::unique_ptr<ksntest::StoreObserver> observer_;
};

TEST_F(AttributesTest, TextsRoundTripUnderTheirOwnKeysAndReadTheMarkerWhenAbsent) {
  for (const TextAttribute& a : kTextAttributes) {
    SCOPED_TRACE(a.name);
    // The parentheses around the member access are required, because a call binds tighter than the
    // pointer-to-member operator.
    EXPECT_EQ((keyword_.*a.read)(7).text, "KSN_NOT_FOUND");
    (keyword_.*a.write)(ConfigString(std::string("value of ") + a.name), 7);
    // takeWrites hands over what was written since the last call and empties the record, so this
    // exact comparison also proves that no second key was touched.
    EXPECT_EQ(observer_->takeWrites(),
              (std::vector<StoreWrite>{{key(7, a.name), std::string("value of ") + a.name}}));
    EXPECT_EQ((keyword_.*a.read)(7).text, std::string("value of ") + a.name);
    EXPECT_EQ((keyword_.*a.read)(8).text, "KSN_NOT_FOUND");  // other entries untouched
    // Texts are stored as they are, the marker included.
    for (const char* text : {"", " padded ", "KSN_NOT_FOUND", "C:\\dir\\file"}) {
      (keyword_.*a.write)(ConfigString(text), 7);
      // A stored "KSN_NOT_FOUND" reads the same as a key that holds nothing, so a caller of the
      // readers cannot tell the two apart. An empty text, by contrast, comes back as empty.
      EXPECT_EQ((keyword_.*a.read)(7).text, text);
    }
    (void)observer_->takeWrites();
  }
}

// One stored text with the result under each of the two flag rules. Both compare the whole text
// and parse no number: "00" is not "0", so it is set under the first rule, and "01" is not "1", so
// it is clear under the second.
struct ReadRuleCase {
  const char* stored;  // null: the key holds nothing
  int32_t setUnlessZero;
  int32_t setOnlyIfOne;
};

TEST_F(AttributesTest, FlagsReadByTheirRules) {
  const ReadRuleCase cases[] = {
      {nullptr, 1, 0}, {"KSN_NOT_FOUND", 1, 0}, {"", 1, 0},  {"0", 0, 0},   {"1", 1, 1},
      {"00", 1, 0},    {" 0", 1, 0},            {"0 ", 1, 0}, {"01", 1, 0},  {" 1", 1, 0},
      {"1 ", 1, 0},    {"2", 1, 0},             {"-1", 1, 0}, {"true", 1, 0}, {"false", 1, 0},
  };
  // Raised before each use, so the fifteen cases take entries 11 to 25. A fresh entry per case
  // keeps the null row honest: its keys must not hold a text left by another case.
  int32_t entry = 10;
  for (const ReadRuleCase& c : cases) {
    ++entry;
    for (const FlagAttribute& f : kFlagAttributes) {
      if (c.stored != nullptr) store(key(entry, f.name), c.stored);
      EXPECT_EQ((keyword_.*f.read)(entry), f.setOnlyIfOne ? c.setOnlyIfOne : c.setUnlessZero)
          << f.name << " holding " << (c.stored ? c.stored : "nothing");
    }
  }
}

TEST_F(AttributesTest, FlagsAreWrittenAsOneOrZero) {
  // The value 0x100 matters because writeAttributes passes the masked bit itself as the flag, and
  // Backlevel's bit is 0x100. Narrowing the flag to a byte would turn it into 0.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0"}, {1, "1"}, {5, "1"}, {-1, "1"}, {INT32_MIN, "1"}, {0x100, "1"}};
  for (const FlagAttribute& f : kFlagAttributes) {
    for (const auto& [flag, text] : cases) {
      store(key(3, f.name), "old");  // so that the write changes the value
      (void)observer_->takeWrites();
      (keyword_.*f.write)(flag, 3);
      EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{{key(3, f.name), text}}))
          << f.name << " " << flag;
      // Written again, the same text leaves the file alone.
      (keyword_.*f.write)(flag, 3);
      EXPECT_EQ(observer_->takeWrites(), std::vector<StoreWrite>{}) << f.name << " " << flag;
    }
  }
}

// The five texts stand in the order writeAttributes writes them. readBack is the written word with
// the bits that belong to no flag removed.
struct WordCase {
  uint32_t written;
  const char* subDirectory;
  const char* fileDriven;
  const char* pkgDriven;
  const char* onePass;
  const char* backlevel;
  uint32_t readBack;
};

// Every flag that changes is written, in the order SubDirectory,
// FileDriven, PkgDriven, OnePass, Backlevel; unknown bits are dropped. Each
// case starts from flags that all differ from what it writes.
TEST_F(AttributesTest, TheAttributesWordRoundTripsThroughFiveFlagWrites) {
  // The known bits are 0x001, 0x004, 0x008, 0x010 and 0x100, together 0x11D. 0xFFFFFEE2 is the
  // exact complement, so it must clear each flag, while 0x105 is 0x100 + 0x004 + 0x001 and sets
  // Backlevel, PkgDriven and FileDriven.
  const WordCase cases[] = {
      {0x11D, "1", "1", "1", "1", "1", 0x11D},
      {0xFFFFFFFF, "1", "1", "1", "1", "1", 0x11D},
      {0x002, "0", "0", "0", "0", "0", 0x000},
      {0x000, "0", "0", "0", "0", "0", 0x000},
      {0xFFFFFEE2, "0", "0", "0", "0", "0", 0x000},
      {0x001, "0", "1", "0", "0", "0", 0x001},
      {0x004, "0", "0", "1", "0", "0", 0x004},
      {0x008, "1", "0", "0", "0", "0", 0x008},
      {0x010, "0", "0", "0", "1", "0", 0x010},
      {0x100, "0", "0", "0", "0", "1", 0x100},
      {0x105, "0", "1", "1", "0", "1", 0x105},
  };
  for (const WordCase& c : cases) {
    // Without this, a case that writes the same flag text as the case before it would show fewer
    // than five writes.
    for (const char* flag : {"SubDirectory", "FileDriven", "PkgDriven", "OnePass", "Backlevel"})
      store(key(5, flag), "old");
    (void)observer_->takeWrites();
    keyword_.writeAttributes(c.written, 5);
    EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{
                                           {key(5, "SubDirectory"), c.subDirectory},
                                           {key(5, "FileDriven"), c.fileDriven},
                                           {key(5, "PkgDriven"), c.pkgDriven},
                                           {key(5, "OnePass"), c.onePass},
                                           {key(5, "Backlevel"), c.backlevel},
                                       }))
        << std::hex << c.written;
    EXPECT_EQ(keyword_.readAttributes(5), c.readBack) << std::hex << c.written;
  }
}

TEST_F(AttributesTest, AnEntryNumberNeverUsedReadsAttributes0x01D) {
  // Absent keys set the four flags that are clear only on "0", giving 0x010 + 0x008 + 0x004 +
  // 0x001 = 0x01D; Backlevel's 0x100 stays out. Entry 78 shows that a stored marker gives the same
  // word.
  EXPECT_EQ(keyword_.readAttributes(77), 0x01Du);
  for (const FlagAttribute& f : kFlagAttributes) store(key(78, f.name), "KSN_NOT_FOUND");
  EXPECT_EQ(keyword_.readAttributes(78), 0x01Du);
  // The five are the store calls that planted the marker for entry 78.
  EXPECT_EQ(observer_->takeWrites().size(), 5u);  // the reads wrote nothing
}

TEST_F(AttributesTest, ResetWritesAFreeSlotInItsOrderAndLeavesMemoryAlone) {
  fillEntry(9);
  // Both values differ from what the reset writes, "" and 0, so a reset that also touched the
  // in-memory copies would fail the last two checks.
  keyword_.setDescription(ConfigString("in memory"));
  keyword_.setOnePass(1);
  keyword_.resetEntry(9);
  const std::string NF = "KSN_NOT_FOUND";
  // Removing a package file writes the marker over its key. The package writes come between
  // Backlevel and CallbackDLL, and Package.5 is missing from the list because the walk ended at
  // the empty number 4.
  EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{
                                         {key(9, "Status"), "KSN_AVAILABLE"},
                                         {key(9, "Target"), ""},
                                         {key(9, "Source"), ""},
                                         {key(9, "Description"), ""},
                                         {key(9, "Time"), "KSN_NEVER_UPDATED"},
                                         {key(9, "OnePass"), "0"},
                                         {key(9, "SubDirectory"), "0"},
                                         {key(9, "PkgDriven"), "0"},
                                         {key(9, "FileDriven"), "1"},
                                         {key(9, "Backlevel"), "0"},
                                         {key(9, "Package.1."), NF},
                                         {key(9, "Package.2."), NF},
                                         {key(9, "Package.3."), NF},
                                         {key(9, "CallbackDLL"), ""},
                                     }));
  EXPECT_EQ(keyword_.readStatus(9).text, "KSN_AVAILABLE");
  EXPECT_EQ(keyword_.readTime(9).text, "KSN_NEVER_UPDATED");
  // FileDriven is the one flag a reset sets. A free slot therefore reads 0x001, unlike a number
  // that was never used, which reads 0x01D.
  EXPECT_EQ(keyword_.readAttributes(9), 0x001u);
  EXPECT_EQ(keyword_.readPackageFile(1, 9).text, NF);
  EXPECT_EQ(keyword_.readPackageFile(5, 9).text, "beyond the gap");  // past the gap: unseen
  EXPECT_EQ(keyword_.getDescription().text, "in memory");
  EXPECT_EQ(keyword_.getOnePass(), 1);
}

TEST_F(AttributesTest, LoadingANumberNeverUsedGivesTheMarkerAndTheFlagDefaults) {
  PiUpKeyword reader(0);  // loadAll does not ask whether the object may save
  // Loading must replace this with the marker; an absent key does not leave the earlier in-memory
  // value in place.
  reader.setDescription(ConfigString("stale"));
  EXPECT_EQ(reader.loadAll(60), 0);
  for (const ConfigString& text : {reader.getStatus(), reader.getTarget(), reader.getSource(),
                                   reader.getDescription(), reader.getTime(),
                                   reader.getCallbackDLL()}) {
    EXPECT_EQ(text.text, "KSN_NOT_FOUND");
  }
  EXPECT_EQ(reader.getOnePass(), 1);
  EXPECT_EQ(reader.getSubDirectory(), 1);
  EXPECT_EQ(reader.getPkgDriven(), 1);
  EXPECT_EQ(reader.getFileDriven(), 1);
  EXPECT_EQ(reader.getBacklevel(), 0);
  EXPECT_TRUE(observer_->takeWrites().empty());
}

// In-memory values meet the store only through saveAll and loadAll.
TEST_F(AttributesTest, SaveAllWritesElevenValuesInItsOrderAndLoadAllReadsThemBack) {
  PiUpKeyword writer(1);
  writer.setStatus(inUseText);
  writer.setTarget(ConfigString("C:\\target"));
  writer.setSource(ConfigString("\\\\server\\share\\src"));
  writer.setDescription(ConfigString("Product files"));
  writer.setTime(ConfigString("1700000000"));
  // The 5 here, the -1 and the 2 below are non-zero flags other than 1; the save must turn each
  // into the text "1".
  writer.setOnePass(5);
  writer.setSubDirectory(0);
  writer.setPkgDriven(-1);
  writer.setFileDriven(0);
  writer.setCallbackDLL(ConfigString("callback.dll"));
  writer.setBacklevel(2);
  EXPECT_TRUE(observer_->takeWrites().empty());  // setters stay in memory

  EXPECT_EQ(writer.saveAll(4), 0);
  // CallbackDLL comes before Backlevel here, whereas a reset writes it last. A change to either
  // order breaks the matching list.
  EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{
                                         {key(4, "Status"), "KSN_IN_USE"},
                                         {key(4, "Target"), "C:\\target"},
                                         {key(4, "Source"), "\\\\server\\share\\src"},
                                         {key(4, "Description"), "Product files"},
                                         {key(4, "Time"), "1700000000"},
                                         {key(4, "OnePass"), "1"},
                                         {key(4, "SubDirectory"), "0"},
                                         {key(4, "PkgDriven"), "1"},
                                         {key(4, "FileDriven"), "0"},
                                         {key(4, "CallbackDLL"), "callback.dll"},
                                         {key(4, "Backlevel"), "1"},
                                     }));

  // A second object, so the values checked below can only have come from the store and not from
  // the writer's members.
  PiUpKeyword reader(1);
  EXPECT_EQ(reader.loadAll(4), 0);
  EXPECT_EQ(reader.getStatus().text, "KSN_IN_USE");
  EXPECT_EQ(reader.getTarget().text, "C:\\target");
  EXPECT_EQ(reader.getSource().text, "\\\\server\\share\\src");
  EXPECT_EQ(reader.getDescription().text, "Product files");
  EXPECT_EQ(reader.getTime().text, "1700000000");
  EXPECT_EQ(reader.getCallbackDLL().text, "callback.dll");
  EXPECT_EQ(reader.getOnePass(), 1);  // flags arrive as 0 or 1
  EXPECT_EQ(reader.getSubDirectory(), 0);
  EXPECT_EQ(reader.getPkgDriven(), 1);
  EXPECT_EQ(reader.getFileDriven(), 0);
  EXPECT_EQ(reader.getBacklevel(), 1);

  // A later store write does not reach what was loaded.
  reader.writeDescription(ConfigString("changed in the store"), 4);
  EXPECT_EQ(reader.getDescription().text, "Product files");
}

// Only writable 1 saves; the per-attribute writes work whatever the value.
TEST_F(AttributesTest, SaveAllRefusesUnlessWritableIsOne) {
  // The values 2, -1 and INT32_MIN are non-zero yet refused, because saveAll compares with exactly
  // 1 instead of testing for non-zero.
  for (int32_t writable : {0, 2, -1, INT32_MIN}) {
    SCOPED_TRACE(writable);
    // Repeated for each value, since the direct write at the end of the previous round left
    // "direct" in the description.
    fillEntry(6);
    PiUpKeyword keyword(writable);
    keyword.setStatus(inUseText);
    keyword.setDescription(ConfigString("new"));
    EXPECT_EQ(keyword.saveAll(6), 1);
    EXPECT_TRUE(observer_->takeWrites().empty());
    EXPECT_EQ(stored(key(6, "Description")), "old");
    keyword.writeDescription(ConfigString("direct"), 6);
    EXPECT_EQ(stored(key(6, "Description")), "direct");
  }
}

}  // namespace
