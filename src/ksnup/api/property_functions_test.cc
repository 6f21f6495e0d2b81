// The property functions of an open entry: the four text properties (each
// getter and setter on its own key), the getters' buffer rule, the
// attributes word, the package file list, and that every getter reads the
// store afresh.
#include <cstring>
#include <string>
#include <vector>

#include "ksnup/api/api_test_support.h"

namespace ksnup::test {
namespace {

// Drives the property functions through an open handle and checks the results against the store,
// which the tests also read and write directly through PiUpKeyword. The four text properties share
// one table of function pointers, so most text tests are a loop over its rows. The fixture opens a
// fresh entry for each test, and tests that delete it put a new handle in handle_ before going on.
// Where a call must be refused, the tests compare a dump of the store from before and after, or
// check that prefilled outputs were left alone.
struct TextProperty {
  const char* name;
  TextGetter get;
  TextSetter set;
  // Read and write reach the key without a handle, which gives the tests a second view of the
  // value that does not depend on the functions under test.
  ConfigString (PiUpKeyword::*read)(int32_t) const;  // the key it stands for, past the C interface
  void (PiUpKeyword::*write)(const ConfigString&, int32_t);
  int getTrace, setTrace;
};

// The last two numbers in a row are the getter's and the setter's trace numbers. CallbackDLL has
// them the other way round from the rest: 17 for the getter, 16 for the setter.
const TextProperty kTextProperties[] = {
    {"Description", ksnUP_GetDescription, ksnUP_SetDescription, &PiUpKeyword::readDescription,
     &PiUpKeyword::writeDescription, 8, 9},
    {"SourcePath", ksnUP_GetSourcePath, ksnUP_SetSourcePath, &PiUpKeyword::readSource,
     &PiUpKeyword::writeSource, 10, 11},
    {"TargetPath", ksnUP_GetTargetPath, ksnUP_SetTargetPath, &PiUpKeyword::readTarget,
     &PiUpKeyword::writeTarget, 12, 13},
    {"CallbackDLL", ksnUP_GetCallbackDLL, ksnUP_SetCallbackDLL, &PiUpKeyword::readCallbackDLL,
     &PiUpKeyword::writeCallbackDLL, 17, 16},
};

// An entry open at number 1 under `handle_`, created through the interface.
class Properties : public ApiTest {
 protected:
  // The literal number 1 in the tests below relies on this being the first entry created in the
  // test's store.
  void SetUp() override { handle_ = create("desc", "S:\\src", "C:\\tgt"); }
  uint32_t handle_ = 0;
};

TEST_F(Properties, EachSetterWritesItsOwnKeyAndEachGetterReadsIt) {
  for (const TextProperty& p : kTextProperties) {
    SCOPED_TRACE(p.name);
    const std::string value = std::string("new ") + p.name;
    ASSERT_EQ(p.set(handle_, value.c_str()), UPRC_OK);
    for (const TextProperty& other : kTextProperties) {
      // Through the interface and in the store itself, so a setter and a
      // getter swapped alike would still be caught.
      const std::string stored = (PiUpKeyword(1).*other.read)(1).text;
      EXPECT_EQ(text(other.get, handle_), stored) << other.name;
      // Only the property just set has a known new value; for the others it is enough that the
      // interface and the store agree.
      if (&other == &p) {
        EXPECT_EQ(stored, value);
      }
    }
  }
}

// Two handles on one entry, then a write with no handle at all: after either, the first handle's
// getter must give the new value.
TEST_F(Properties, GettersReadTheStoreAfreshOnEveryCall) {
  uint32_t second = openAt(1);
  for (const TextProperty& p : kTextProperties) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(p.set(second, "through another handle"), UPRC_OK);
    EXPECT_EQ(text(p.get, handle_), "through another handle");
    PiUpKeyword store(1);
    (store.*p.write)(ConfigString("written past the interface"), 1);
    EXPECT_EQ(text(p.get, handle_), "written past the interface");
  }
  // The opened object's in-memory copy is neither read nor updated.
  EXPECT_EQ(entryTable().getObject(second)->getDescription().text, "desc");
}

// The buffer rule on the value "desc" (4 characters, required length 5).
struct BufferCase {
  const char* name;
  // The length passed to the getter, not the real size of the array, which stays at nine bytes in
  // each case.
  uint32_t bufferLength;
  uint32_t code;
  const char* contents;  // the buffer afterwards; "####" is the untouched fill
};

TEST_F(Properties, GettersCopyAtMostTheBufferLessOneAndReportTheLength) {
  const BufferCase cases[] = {
      {"length plus one", 5, UPRC_OK, "desc"},
      {"larger buffer", 6, UPRC_OK, "desc"},
      {"exactly the length", 4, UPRC_BUFFER_OVERFLOW, "des"},
      {"one byte", 1, UPRC_BUFFER_OVERFLOW, ""},
      {"zero bytes", 0, UPRC_BUFFER_OVERFLOW, "########"},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight fill characters and a terminator, so the comparison below still finds an end when a
    // length of 0 means that not even a terminator is written.
    char buffer[9] = "########";
    uint32_t required = 0;
    EXPECT_EQ(ksnUP_GetDescription(handle_, buffer, c.bufferLength, &required), c.code);
    EXPECT_STREQ(buffer, c.contents);
    // The full need is reported whether or not the text fitted: 4 characters and the terminator
    // make 5, even for a buffer length of 0.
    EXPECT_EQ(required, 5u);
    // Bytes from the given length up to the array's own terminator must still be fill. With length
    // 4 the buffer holds "des" and a terminator, and positions 4 to 7 are checked.
    for (uint32_t i = c.bufferLength; i < sizeof buffer - 1; ++i)
      EXPECT_EQ(buffer[i], '#') << "written past the given length at " << i;
  }
}

TEST_F(Properties, AbsentKeyReadsAsTheAbsentMarker) {
  // The 1 given to the constructor is its writable argument, not an entry number; the entry is
  // chosen by the last argument of the call, here 2.
  PiUpKeyword(1).writeStatus(ConfigString("KSN_IN_USE"), 2);  // a status and nothing else
  uint32_t bare = openAt(2);
  ASSERT_NE(bare, 0u);
  for (const TextProperty& p : kTextProperties) {
    SCOPED_TRACE(p.name);
    char buffer[32];
    uint32_t required = 0;
    // An absent text is not an error at this level: the marker is copied out like a value, under
    // the same buffer rule, so its 13 characters need 14 bytes.
    EXPECT_EQ(p.get(bare, buffer, sizeof buffer, &required), UPRC_OK);
    EXPECT_STREQ(buffer, "KSN_NOT_FOUND");
    EXPECT_EQ(required, 14u);
  }
  uint32_t attributes = 0;
  EXPECT_EQ(ksnUP_GetEntryAttributes(bare, &attributes), UPRC_OK);
  // With no attributes stored, the word reads as 0x10 + 0x08 + 0x04 + 0x01 and not as 0, so absent
  // and stored as 0 are different states.
  EXPECT_EQ(attributes, 0x1Du);
}

TEST_F(Properties, TextLengthsAtTheLimit) {
  // The limit counts characters without the terminator: 256 is accepted and 257 refused.
  const std::string longest(256, 'x'), tooLong(257, 'y');
  for (const TextProperty& p : kTextProperties) {
    SCOPED_TRACE(p.name);
    // An empty text is a stored value of its own. It reads back as "" with a required length of 1,
    // unlike an absent key, which gives the marker.
    EXPECT_EQ(p.set(handle_, ""), UPRC_OK);
    char buffer[300];
    uint32_t required = 0;
    EXPECT_EQ(p.get(handle_, buffer, sizeof buffer, &required), UPRC_OK);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(required, 1u);

    EXPECT_EQ(p.set(handle_, longest.c_str()), UPRC_OK);
    EXPECT_EQ(text(p.get, handle_), longest);
    // The dump is taken after the longest text went in, so a refused setter that cut the text
    // short or cleared the key would show as a difference.
    const std::vector<std::string> before = dump();
    EXPECT_EQ(p.set(handle_, tooLong.c_str()), UPRC_STRING_TOO_LONG);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(text(p.get, handle_), longest);
  }
}

// The options are 0x001, 0x004, 0x008, 0x010 and 0x100, together 0x11D. Each is written alone, and
// 0xFFFFFEE2, which is every other bit, must read back as 0.
TEST_F(Properties, AttributesWordKeepsOnlyTheFiveOptions) {
  const struct {
    uint32_t written, read;
  } cases[] = {
      {0xFFFFFFFFu, 0x11D}, {0x11D, 0x11D},   {0x002, 0},     {0, 0},
      {0x001, 0x001},       {0x004, 0x004},   {0x008, 0x008}, {0x010, 0x010},
      {0x100, 0x100},       {0xFFFFFEE2u, 0}, {0x105, 0x105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_EQ(ksnUP_SetEntryAttributes(handle_, c.written), UPRC_OK);
    // Prefilled with a value no case expects, so a getter that returned UPRC_OK without writing
    // would fail, also where 0 is expected.
    uint32_t attributes = 0xDEADBEEF;
    EXPECT_EQ(ksnUP_GetEntryAttributes(handle_, &attributes), UPRC_OK);
    EXPECT_EQ(attributes, c.read);
    EXPECT_EQ(PiUpKeyword(1).readAttributes(1), c.read);
  }
}

// The signature requirement lives on a key of its own, outside the
// attributes word, and goes with the entry: a new entry under the number of
// a deleted one does not inherit it.
TEST_F(Properties, RequireSignatureIsItsOwnKeyAndGoesWithTheEntry) {
  // Neither 0 nor 1, so the check that follows proves the getter wrote its output.
  uint32_t required = 7;
  ASSERT_EQ(ksnUP_GetRequireSignature(handle_, &required), UPRC_OK);
  EXPECT_EQ(required, 0u) << "an entry that never had it set";
  EXPECT_EQ(ksnUP_GetRequireSignature(handle_, nullptr), UPRC_INVALID_POINTER);
  // A nonzero value is stored as 1, so 5 reads back as 1. This case comes last on purpose for what
  // follows: the flag is still set when the entry is deleted, and the deletion has something to
  // clear.
  const struct {
    uint32_t written, read;
  } cases[] = {{1, 1}, {0, 0}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_EQ(ksnUP_SetRequireSignature(handle_, c.written), UPRC_OK);
    ASSERT_EQ(ksnUP_GetRequireSignature(handle_, &required), UPRC_OK);
    EXPECT_EQ(required, c.read);
    EXPECT_EQ(PiUpKeyword(1).readAttributes(1), 0x001u) << "the attributes word is untouched";
  }
  ASSERT_EQ(ksnUP_DeleteEntry(handle_), UPRC_OK);
  EXPECT_EQ(PiUpKeyword(1).readRequireSignature(1), 0);
  // A store left by a program that did not clear the key on deletion.
  PiUpKeyword(1).writeRequireSignature(1, 1);
  // Number 1 is free again and its key was just set to 1 by hand, so creation itself has to clear
  // the key; clearing on deletion would not be enough. The number check at the end proves that 1
  // was in fact reused.
  handle_ = create("again", "S:\\other", "C:\\tgt");
  ASSERT_EQ(ksnUP_GetRequireSignature(handle_, &required), UPRC_OK);
  EXPECT_EQ(required, 0u) << "the reused number starts without it";
  uint32_t number = 0;
  ASSERT_EQ(ksnUP_GetEntryNumber(handle_, &number), UPRC_OK);
  EXPECT_EQ(number, 1u);
}

// The rest of the signed-source policy: each value keeps to its range on
// the way in, a damaged key reads as the strictest value rather than the
// weakest, and all of it goes with the entry.
TEST_F(Properties, SignaturePolicyKeepsItsRangesAndGoesWithTheEntry) {
  uint32_t value = 77;
  // The defaults differ: one signature is required when the key is absent, while the hours start
  // at 0 and the name reads as empty, not as the absent marker.
  ASSERT_EQ(ksnUP_GetSignaturesRequired(handle_, &value), UPRC_OK);
  EXPECT_EQ(value, 1u) << "never set";
  ASSERT_EQ(ksnUP_GetFreshnessHours(handle_, &value), UPRC_OK);
  EXPECT_EQ(value, 0u) << "never set";
  char name[64] = "x";
  uint32_t length = 0;
  ASSERT_EQ(ksnUP_GetSignedName(handle_, name, sizeof name, &length), UPRC_OK);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(ksnUP_GetSignaturesRequired(handle_, nullptr), UPRC_INVALID_POINTER);

  // Signatures are held to 1 to 9 and hours to 0 to 8760. 100000 passes the interface unchanged
  // and is cut by the write, while 4000000000 does not fit an int32_t and is first brought down to
  // 1000000 on the way.
  const struct {
    uint32_t written, readSignatures, readHours;
  } cases[] = {{2, 2, 2}, {0, 1, 0}, {9, 9, 9}, {10, 9, 10}, {100000, 9, 8760}, {4000000000u, 9, 8760}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ASSERT_EQ(ksnUP_SetSignaturesRequired(handle_, c.written), UPRC_OK);
    ASSERT_EQ(ksnUP_SetFreshnessHours(handle_, c.written), UPRC_OK);
    ASSERT_EQ(ksnUP_GetSignaturesRequired(handle_, &value), UPRC_OK);
    EXPECT_EQ(value, c.readSignatures);
    ASSERT_EQ(ksnUP_GetFreshnessHours(handle_, &value), UPRC_OK);
    EXPECT_EQ(value, c.readHours);
  }
  // Reading does not clamp as writing does: 99999 hours written through the setter would become
  // 8760, but found in the store it counts as damage and reads as 1. The row with "3" shows that a
  // value in range is left alone.
  const struct {
    const char* stored;
    int32_t signatures, hours;
  } damaged[] = {{"abc", 9, 1}, {"-1", 9, 1}, {"99999", 9, 1}, {"3", 3, 3}};
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.stored);
    PiUpKeyword store(1);
    // Written by key name, because the typed writes would pull the value into range before it
    // reached the store.
    store.setAttributeValue(ConfigString("UPDT.1.SignaturesRequired"), ConfigString(d.stored));
    store.setAttributeValue(ConfigString("UPDT.1.FreshnessHours"), ConfigString(d.stored));
    EXPECT_EQ(store.readSignaturesRequired(1), d.signatures);
    EXPECT_EQ(store.readFreshnessHours(1), d.hours);
  }
  ASSERT_EQ(ksnUP_SetSignedName(handle_, "suite.core"), UPRC_OK);
  ASSERT_EQ(ksnUP_GetSignedName(handle_, name, sizeof name, &length), UPRC_OK);
  EXPECT_STREQ(name, "suite.core");
  EXPECT_EQ(PiUpKeyword(1).readAttributes(1), 0x001u) << "the attributes word is untouched";

  ASSERT_EQ(ksnUP_DeleteEntry(handle_), UPRC_OK);
  EXPECT_EQ(PiUpKeyword(1).readSignedName(1).text, "");
  // The damage loop left 3 in this key, so reading the default of 1 shows that the deletion
  // cleared it.
  EXPECT_EQ(PiUpKeyword(1).readSignaturesRequired(1), 1);
  // A store left by a program that did not clear the keys on deletion.
  PiUpKeyword(1).writeSignedName(ConfigString("old"), 1);
  PiUpKeyword(1).writeFreshnessHours(5, 1);
  // Again a reused number: the name "old" and the 5 hours planted under number 1 must not reach
  // the new entry.
  handle_ = create("again", "S:\\other", "C:\\tgt");
  ASSERT_EQ(ksnUP_GetSignedName(handle_, name, sizeof name, &length), UPRC_OK);
  EXPECT_STREQ(name, "") << "the reused number starts without it";
  ASSERT_EQ(ksnUP_GetFreshnessHours(handle_, &value), UPRC_OK);
  EXPECT_EQ(value, 0u);
}

// The hold and the removal of dropped files are flags of the same kind:
// keys of their own, clear for a new entry, cleared with the entry.
TEST_F(Properties, HeldAndRemoveDroppedAreOwnKeysAndGoWithTheEntry) {
  struct Flag {
    const char* name;
    uint32_t (*get)(uint32_t, uint32_t*);
    uint32_t (*set)(uint32_t, uint32_t);
    int32_t (PiUpKeyword::*read)(int32_t) const;
    void (PiUpKeyword::*write)(int32_t, int32_t);
  };
  const Flag flags[] = {
      {"held", ksnUP_GetHeld, ksnUP_SetHeld, &PiUpKeyword::readHeld, &PiUpKeyword::writeHeld},
      {"removeDropped", ksnUP_GetRemoveDropped, ksnUP_SetRemoveDropped,
       &PiUpKeyword::readRemoveDropped, &PiUpKeyword::writeRemoveDropped},
  };
  // Each pass deletes the entry and creates another, so handle_ is replaced at the end and the
  // next flag starts on a new entry.
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.name);
    uint32_t value = 7;
    ASSERT_EQ(f.get(handle_, &value), UPRC_OK);
    EXPECT_EQ(value, 0u) << "an entry that never had it set";
    EXPECT_EQ(f.get(handle_, nullptr), UPRC_INVALID_POINTER);
    // Ending on 9, stored as 1, leaves the flag set, so the read after the deletion below would
    // catch a key that was not cleared.
    for (auto [written, read] : {std::pair{1u, 1u}, {0u, 0u}, {9u, 1u}}) {
      ASSERT_EQ(f.set(handle_, written), UPRC_OK);
      ASSERT_EQ(f.get(handle_, &value), UPRC_OK);
      EXPECT_EQ(value, read) << written;
    }
    EXPECT_EQ(PiUpKeyword(1).readAttributes(1), 0x001u) << "the attributes word is untouched";
    ASSERT_EQ(ksnUP_DeleteEntry(handle_), UPRC_OK);
    EXPECT_EQ((PiUpKeyword(1).*f.read)(1), 0);
    // A store left by a program that did not clear the key on deletion.
    PiUpKeyword keyword(1);
    (keyword.*f.write)(1, 1);
    handle_ = create("again", "S:\\other", "C:\\tgt");
    ASSERT_EQ(f.get(handle_, &value), UPRC_OK);
    EXPECT_EQ(value, 0u) << "the reused number starts without it";
  }
}

// The list does not merge equal names, and a remove takes one occurrence, the one at the lowest
// position; the names behind it move up.
TEST_F(Properties, SameNameTwiceTakesTwoPositionsAndOneRemoveTakesTheFirst) {
  ASSERT_EQ(ksnUP_AddPackageFile(handle_, "a.pkg"), UPRC_OK);
  ASSERT_EQ(ksnUP_AddPackageFile(handle_, "b.pkg"), UPRC_OK);
  ASSERT_EQ(ksnUP_AddPackageFile(handle_, "a.pkg"), UPRC_OK);
  EXPECT_EQ(packageFiles(1), (std::vector<std::string>{"a.pkg", "b.pkg", "a.pkg"}));
  EXPECT_EQ(ksnUP_RemovePackageFile(handle_, "a.pkg"), UPRC_OK);
  EXPECT_EQ(packageFiles(1), (std::vector<std::string>{"b.pkg", "a.pkg"}));
}

TEST_F(Properties, RemovingAMissingNameGives6002AndChangesNothing) {
  ASSERT_EQ(ksnUP_AddPackageFile(handle_, "Setup.pkg"), UPRC_OK);
  const std::vector<std::string> before = dump();
  // Names match whole and with case: other case, a missing last letter, a trailing space and the
  // empty name all miss.
  for (const char* name : {"setup.pkg", "SETUP.PKG", "Setup.pk", "Setup.pkg ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ksnUP_RemovePackageFile(handle_, name), UPRC_PACKAGE_NOT_FOUND);
  }
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(ksnUP_RemovePackageFile(handle_, "Setup.pkg"), UPRC_OK);
  EXPECT_TRUE(packageFiles(1).empty());
}

// Positions run from 1 to 99, so the hundredth add is refused with the store unchanged.
TEST_F(Properties, FullPackageListGives6005AndChangesNothing) {
  for (int i = 1; i <= 99; ++i)
    ASSERT_EQ(ksnUP_AddPackageFile(handle_, ("p" + std::to_string(i)).c_str()), UPRC_OK) << i;
  const std::vector<std::string> before = dump();
  EXPECT_EQ(ksnUP_AddPackageFile(handle_, "one too many"), UPRC_PACKAGE_LIST_FULL);
  EXPECT_EQ(dump(), before);
  // Names of 256 characters fit; the list still ends at 99.
  EXPECT_EQ(ksnUP_RemovePackageFile(handle_, "p50"), UPRC_OK);
  // With p50 gone, p51 to p99 have moved up to positions 50 to 98, and the new name takes 99 at
  // the end rather than the place of p50.
  EXPECT_EQ(ksnUP_AddPackageFile(handle_, std::string(256, 'n').c_str()), UPRC_OK);
  EXPECT_EQ(packageFiles(1).back(), std::string(256, 'n'));
  EXPECT_EQ(packageFiles(1).size(), 99u);
}

// Reads the index-th package file through the interface: the code, the
// buffer's text and the required length.
struct PackageRead {
  uint32_t code;
  std::string text;
  uint32_t required;
};
// The buffer and the required length are prefilled so that a call that writes nothing can be told
// from one that does. The last byte is a terminator, which keeps the returned text bounded even
// then. bufferLength must not exceed the 300 bytes of the array.
PackageRead readPackage(uint32_t handle, uint32_t index, uint32_t bufferLength) {
  char buffer[300];
  std::memset(buffer, '#', sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  uint32_t required = 0xA5A5A5A5u;
  uint32_t code = ksnUP_GetPackageFile(handle, index, buffer, bufferLength, &required);
  return {code, buffer, required};
}

TEST_F(Properties, PackageFilesReadByIndexInListOrderWithTheBufferRule) {
  for (const char* name : {"a.pkg", "bb.pkg", "a.pkg"}) ASSERT_EQ(ksnUP_AddPackageFile(handle_, name), UPRC_OK);
  ASSERT_EQ(ksnUP_RemovePackageFile(handle_, "a.pkg"), UPRC_OK);  // the gap closes
  struct Case {
    uint32_t index, bufferLength;
    uint32_t code;
    std::string text;  // what the buffer starts with afterwards
    uint32_t required;
  };
  const Case cases[] = {
      {1, 300, UPRC_OK, "bb.pkg", 7},
      {2, 300, UPRC_OK, "a.pkg", 6},
      {1, 7, UPRC_OK, "bb.pkg", 7},
      {1, 6, UPRC_BUFFER_OVERFLOW, "bb.pk", 7},
      {1, 1, UPRC_BUFFER_OVERFLOW, "", 7},
      {3, 300, UPRC_PACKAGE_NOT_FOUND, "###", 0xA5A5A5A5u},   // past the last: nothing written
      {0, 300, UPRC_PACKAGE_NOT_FOUND, "###", 0xA5A5A5A5u},
      {100, 300, UPRC_PACKAGE_NOT_FOUND, "###", 0xA5A5A5A5u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ", length " << c.bufferLength);
    PackageRead read = readPackage(handle_, c.index, c.bufferLength);
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.text.substr(0, c.text.size()), c.text);
    // When nothing is written the text is the whole fill, so only its start is compared. In the
    // other cases the size matters: for a buffer length of 1 the expected text is empty, and the
    // prefix check alone would accept anything.
    if (c.code != UPRC_PACKAGE_NOT_FOUND) {
      EXPECT_EQ(read.text.size(), c.text.size());
    }
    EXPECT_EQ(read.required, c.required);
  }
  // A change through another handle is seen at the next read.
  const uint32_t other = openAt(1);
  // Two names are left in the list, so this one lands at index 3, which gave
  // UPRC_PACKAGE_NOT_FOUND in the table above.
  ASSERT_EQ(ksnUP_AddPackageFile(other, std::string(256, 'n').c_str()), UPRC_OK);
  EXPECT_EQ(readPackage(handle_, 3, 300).text, std::string(256, 'n'));
  EXPECT_EQ(readPackage(handle_, 3, 300).required, 257u);
}

TEST_F(Properties, TracesCarryTheFunctionNumberAndTheCodeWithItsLength) {
  // Switched on after SetUp has created the entry, so the records of that creation are not among
  // those expected.
  traceOn();
  char buffer[8];
  uint32_t required = 0;
  std::vector<TraceRecord> expected;
  for (const TextProperty& p : kTextProperties) {
    EXPECT_EQ(p.get(handle_, nullptr, 8, &required), UPRC_INVALID_POINTER);
    EXPECT_EQ(p.set(handle_, "v"), UPRC_OK);
    // The stored "v" needs 2 bytes, so a length of 1 overflows and the exit record carries 111.
    EXPECT_EQ(p.get(handle_, buffer, 1, &required), UPRC_BUFFER_OVERFLOW);
    expected.insert(expected.end(), {entryRecord(p.getTrace), exitRecord(p.getTrace, "4014"),
                                     entryRecord(p.setTrace), exitRecord(p.setTrace, "0"),
                                     entryRecord(p.getTrace), exitRecord(p.getTrace, "111")});
  }
  uint32_t attributes = 0;
  EXPECT_EQ(ksnUP_GetEntryAttributes(handle_, &attributes), UPRC_OK);
  // A handle of 0 is refused with code 6, and the refused call still leaves both its records.
  EXPECT_EQ(ksnUP_SetEntryAttributes(0, 1), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_AddPackageFile(handle_, "x"), UPRC_OK);
  EXPECT_EQ(ksnUP_RemovePackageFile(handle_, "y"), UPRC_PACKAGE_NOT_FOUND);
  EXPECT_EQ(ksnUP_GetPackageFile(handle_, 1, buffer, sizeof buffer, &required), UPRC_OK);
  EXPECT_EQ(ksnUP_GetPackageFile(handle_, 2, buffer, sizeof buffer, &required),
            UPRC_PACKAGE_NOT_FOUND);
  expected.insert(expected.end(),
                  {entryRecord(14), exitRecord(14, "0"), entryRecord(15), exitRecord(15, "6"),
                   entryRecord(1), exitRecord(1, "0"), entryRecord(2), exitRecord(2, "6002"),
                   entryRecord(18), exitRecord(18, "0"), entryRecord(18), exitRecord(18, "6002")});
  const std::vector<TraceRecord> records = readTrace(tracePath());
  // Compares the complete list: six records for each text property and then two for each of the
  // last six calls, so a stray or missing record fails.
  EXPECT_EQ(records, expected);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1].text, "4014");
  // The second record is the exit of the first refused getter; its length counts one more than the
  // four characters of "4014".
  EXPECT_EQ(records[1].length, "5");
}

}  // namespace
}  // namespace ksnup::test
