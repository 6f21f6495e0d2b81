// Creating, opening, finding, closing and deleting entries through the C
// interface: which number each walk takes or opens, what a new or deleted
// entry leaves in the store, the life of handles, the trace records of the
// nested close, several threads creating at once, and a handle closed by
// one thread while others use it.
//
// These run against the static archive, where there is no lock section, so
// the update lock always answers 1; the lock between programs is tested with
// peer programs (tests/api).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ksnup/api/api_test_support.h"

namespace ksnup::test {
namespace {

// The status texts are written out literally instead of using the library's inUseText, so a
// changed constant shows up as a failing comparison with the text in the store.
const char* const kIn = "KSN_IN_USE";
const char* const kAvailable = "KSN_AVAILABLE";
// A status that is neither free nor in use: creation does not take such a number, and the look-ups
// step over it without ending their walk, unlike a number with no status at all.
const char* const kDelete = "KSN_DELETE";

using EntryFunctions = ApiTest;

// Which number a creation takes, given the statuses of numbers 1, 2, ...
struct FreeNumberCase {
  // Becomes the last part of the test's name through caseName, so it must be unique within its
  // table and hold only letters, digits and underscores.
  const char* name;
  // Index i holds the status of number i + 1. Numbers past the end of the list have no status
  // either, so a creation can take the one right after it.
  std::vector<const char*> statuses;  // null: the number has no status
  int32_t expected;
};

// Each case of a table runs as its own test, so each has a store of its own.
template <class Case>
class CaseTest : public ApiTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The outcome of an open or a find: the entry number behind the new handle,
  // or (expected 0) UPRC_ENTRY_NOT_FOUND with the handle left as it was.
  void expectOpened(uint32_t code, uint32_t handle, int32_t expected) {
    // Callers must preset the handle to 0xA5A5A5A5 before the call; finding that value again shows
    // that the failed look-up did not write through the pointer.
    if (expected == 0) {
      EXPECT_EQ(code, UPRC_ENTRY_NOT_FOUND);
      EXPECT_EQ(handle, 0xA5A5A5A5u);
    } else {
      // A failure here leaves this helper but not the calling test; it keeps the number from being
      // asked of a handle that was not issued.
      ASSERT_EQ(code, UPRC_OK);
      EXPECT_EQ(entryNumberOf(remember(handle)), expected);
    }
  }
};

// Passed as the last argument of each INSTANTIATE_TEST_SUITE_P below; without it GoogleTest would
// tell the cases apart by their index alone.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// GoogleTest finds this overload by the argument's type, so it must stay in the same namespace as
// the case. Without it a failure would print the raw bytes of the struct, pointers included.
void PrintTo(const FreeNumberCase& c, std::ostream* out) { *out << c.name; }

using CreationNumber = CaseTest<FreeNumberCase>;

// The second check reads the store through a separate keyword object. Its constructor argument 1
// does not limit it to number 1, since a keyword can read whichever number it is given.
TEST_P(CreationNumber, TakesTheLowestFreeNumber) {
  const FreeNumberCase& c = GetParam();
  seedStatuses(c.statuses);
  uint32_t handle = create("d", "s", "t");
  EXPECT_EQ(entryNumberOf(handle), c.expected);
  EXPECT_EQ(PiUpKeyword(1).readStatus(c.expected).text, kIn);
}

// No status and an empty status are different things. In OtherStatusesPassedOver number 4 has the
// status "" and is not free, so the walk goes on to 6, which has no status. In
// NeverUsedNumberBelowOneInUse number 2 has none and is taken, although 3 is in use.
INSTANTIATE_TEST_SUITE_P(
    Walk, CreationNumber,
    ::testing::Values(
        FreeNumberCase{"EmptyStore", {}, 1},
        FreeNumberCase{"DeletedNumberInTheMiddle", {kIn, kIn, kAvailable, kIn, kIn}, 3},
        FreeNumberCase{"NeverUsedNumberBelowOneInUse", {kIn, nullptr, kIn}, 2},
        FreeNumberCase{"OtherStatusesPassedOver", {kIn, kDelete, "in use", "", kIn}, 6},
        FreeNumberCase{"FreeNumberAfterOthers", {kDelete, kDelete, kAvailable}, 3}),
    caseName<FreeNumberCase>);

TEST_F(EntryFunctions, NoFreeNumberGives6004AndChangesNothing) {
  std::vector<const char*> statuses(99, kIn);
  // Index 41 is number 42. The other 98 numbers are in use, so a walk that took this status for a
  // free one would return 42 instead of failing.
  statuses[41] = kDelete;  // neither free nor an entry
  seedStatuses(statuses);
  const std::vector<std::string> before = dump();
  // The snapshot compares object addresses. Creation allocates its object before it searches, so
  // an unchanged table shows that this object was dropped without being published.
  const std::vector<PiUpEntry*> table = entryTableSnapshot();
  uint32_t handle = 0xA5A5A5A5;
  EXPECT_EQ(ksnUP_CreateUpdateEntry("d", "s", "t", &handle), UPRC_NO_FREE_ENTRY);
  EXPECT_EQ(handle, 0xA5A5A5A5u);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(entryTableSnapshot(), table);
}

TEST_F(EntryFunctions, NewEntryIsWrittenWhole) {
  uint32_t handle = create("Accounting", "\\\\server\\share\\acc", "C:\\Kestrin\\acc");
  ASSERT_EQ(entryNumberOf(handle), 1);
  // Reads go to the store rather than through the handle, so the expectations cover what the
  // creation committed and not what its object holds in memory.
  PiUpKeyword store(1);
  EXPECT_EQ(store.readStatus(1).text, "KSN_IN_USE");
  EXPECT_EQ(store.readDescription(1).text, "Accounting");
  EXPECT_EQ(store.readSource(1).text, "\\\\server\\share\\acc");
  EXPECT_EQ(store.readTarget(1).text, "C:\\Kestrin\\acc");
  EXPECT_EQ(store.readTime(1).text, "KSN_NEVER_UPDATED");
  EXPECT_EQ(store.readCallbackDLL(1).text, "");
  // Creation writes file-driven as 1 and the other switches as 0, so the combined attributes come
  // out as this one flag.
  EXPECT_EQ(store.readAttributes(1), UPATTR_FILE_DRIVEN);
  EXPECT_EQ(store.readBacklevel(1), 0);
  EXPECT_TRUE(packageFiles(1).empty());
}

// Values of the old entry are cleared by resetEntry twice, once in the deletion and once in the
// creation that reuses the number; this test sees the joint result.
TEST_F(EntryFunctions, ReusedNumberStartsWithoutTheOldEntrysValues) {
  uint32_t first = create("one", "s1", "t1");
  uint32_t second = create("two", "s2", "t2");
  ASSERT_EQ(ksnUP_AddPackageFile(first, "old-a.pkg"), UPRC_OK);
  ASSERT_EQ(ksnUP_AddPackageFile(first, "old-b.pkg"), UPRC_OK);
  ASSERT_EQ(ksnUP_SetCallbackDLL(first, "oldcb.so"), UPRC_OK);
  ASSERT_EQ(ksnUP_SetEntryAttributes(first, 0x11D), UPRC_OK);
  ASSERT_EQ(ksnUP_DeleteEntry(first), UPRC_OK);

  // The deletion freed number 1 while the second entry still holds 2, so the lowest free number is
  // 1 again.
  uint32_t reused = create("three", "s3", "t3");
  ASSERT_EQ(entryNumberOf(reused), 1);
  EXPECT_TRUE(packageFiles(1).empty());
  EXPECT_EQ(text(ksnUP_GetCallbackDLL, reused), "");
  uint32_t attributes = 0;
  EXPECT_EQ(ksnUP_GetEntryAttributes(reused, &attributes), UPRC_OK);
  EXPECT_EQ(attributes, UPATTR_FILE_DRIVEN);
  // The neighbour's text shows that clearing and rewriting number 1 did not reach number 2.
  EXPECT_EQ(text(ksnUP_GetDescription, second), "two");
}

// Which number opening the position-th entry in use gives.
struct PositionCase {
  const char* name;
  std::vector<const char*> statuses;
  // Counts entries in use from 1 and is not an entry number: with the statuses in use, available,
  // in use, position 2 is number 3.
  uint32_t position;
  int32_t expected;  // 0: UPRC_ENTRY_NOT_FOUND
};

void PrintTo(const PositionCase& c, std::ostream* out) { *out << c.name; }

using OpeningByPosition = CaseTest<PositionCase>;

TEST_P(OpeningByPosition, CountsOnlyEntriesInUse) {
  const PositionCase& c = GetParam();
  seedStatuses(c.statuses);
  uint32_t handle = 0xA5A5A5A5;
  uint32_t code = ksnUP_GetEntryHandle(c.position, &handle);
  expectOpened(code, handle, c.expected);
}

// A freed number and a never used one act differently here. With number 2 available, position 2
// gives number 3; with number 2 lacking a status, the walk stops there, so number 3 is not reached
// and the result is UPRC_ENTRY_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Walk, OpeningByPosition,
    ::testing::Values(PositionCase{"EmptyStore", {}, 1, 0}, PositionCase{"FirstEntry", {kIn}, 1, 1},
                      PositionCase{"DeletedNumberPassedOver", {kIn, kAvailable, kIn}, 2, 3},
                      PositionCase{"OtherStatusPassedOver", {kDelete, kIn, "x", kIn}, 2, 4},
                      PositionCase{"NeverUsedNumberEndsTheWalk", {kIn, nullptr, kIn}, 2, 0},
                      PositionCase{"PositionBeyondTheEntries", {kIn, kIn}, 3, 0},
                      PositionCase{"The99thOf99", std::vector<const char*>(99, kIn), 99, 99}),
    caseName<PositionCase>);

// A walk by position goes on from what the calls before it found, and any
// change of the store by another program is seen at the next call: each
// step changes the store past the library (or not) and then opens every
// position.
TEST_F(EntryFunctions, AWalkByPositionSeesChangesOfAnotherProgram) {
  seedStatuses({kIn, kIn, kIn, kIn});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(env_.storePath().c_str(), &other), SQLITE_OK);
  struct Step {
    const char* change;  // SQL run by the other program; null: none
    std::vector<int32_t> numbers;  // of positions 1, 2, ...; the next one is not found
  } steps[] = {
      {nullptr, {1, 2, 3, 4}},
      {nullptr, {1, 2, 3, 4}},
      {"UPDATE config_values SET value = 'KSN_AVAILABLE' WHERE key = 'UPDT.2.Status'", {1, 3, 4}},
      {"INSERT INTO config_values VALUES ('>>CURUSER', 'Update', 'Update entries',"
       " 'UPDT.5.Status', 'KSN_IN_USE')", {1, 3, 4, 5}},
      {"DELETE FROM config_values WHERE key = 'UPDT.4.Status'", {1, 3}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change != nullptr ? step.change : "no change");
    if (step.change != nullptr) {
      ASSERT_EQ(sqlite3_exec(other, step.change, nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (std::size_t i = 0; i <= step.numbers.size(); ++i) {
      uint32_t handle = 0;
      const uint32_t code = ksnUP_GetEntryHandle(static_cast<uint32_t>(i + 1), &handle);
      if (i == step.numbers.size()) {
        EXPECT_EQ(code, UPRC_ENTRY_NOT_FOUND) << "position " << i + 1;
        continue;
      }
      ASSERT_EQ(code, UPRC_OK) << "position " << i + 1;
      EXPECT_EQ(entryNumberOf(remember(handle)), step.numbers[i]) << "position " << i + 1;
    }
  }
  sqlite3_close(other);
}

// Which number a search by paths opens, on a store seeded per case.
struct StoredEntry {
  // Given explicitly, unlike the position in a status list, so a case can leave gaps between
  // numbers.
  int32_t number;
  const char* status;
  const char* source;
  const char* target;
};
struct FindCase {
  const char* name;
  std::vector<StoredEntry> store;
  const char* source;
  const char* target;
  // The entry number the search begins at, itself included: StartNumberAtTheMatch starts at 2 and
  // finds 2.
  uint32_t start;
  int32_t expected;  // 0: UPRC_ENTRY_NOT_FOUND
};

const std::vector<StoredEntry> kThree = {
    {1, kIn, "S:\\a", "C:\\a"}, {2, kIn, "S:\\b", "C:\\b"}, {3, kIn, "S:\\c", "C:\\c"}};
// Numbers 1 and 3 share both paths and number 2 lies between them with others, so the start number
// alone decides which twin is found: from 1 it is 1, from 2 it is 3.
const std::vector<StoredEntry> kTwins = {
    {1, kIn, "S:\\x", "C:\\y"}, {2, kIn, "S:\\o", "C:\\o"}, {3, kIn, "S:\\x", "C:\\y"}};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.name; }

using Finding = CaseTest<FindCase>;

TEST_P(Finding, MatchesBothPathsExactlyFromTheStartNumber) {
  const FindCase& c = GetParam();
  for (const StoredEntry& e : c.store) seedEntry(e.number, e.status, e.source, e.target);
  const uint32_t start = c.start;
  uint32_t handle = 0xA5A5A5A5;
  uint32_t code = ksnUP_FindEntry(c.source, c.target, &start, &handle);
  EXPECT_EQ(start, c.start);
  expectOpened(code, handle, c.expected);
}

// A number without a status ends the search only when the search comes to it.
// NeverUsedNumberEndsTheSearch starts at 1, stops at 2 and misses the match at 3. TheLastNumber
// starts at 99 itself, so the unused numbers 3 to 98 do not matter.
INSTANTIATE_TEST_SUITE_P(
    Walk, Finding,
    ::testing::Values(
        FindCase{"PlainMatch", kThree, "S:\\b", "C:\\b", 1, 2},
        FindCase{"StartNumberAtTheMatch", kThree, "S:\\b", "C:\\b", 2, 2},
        FindCase{"StartNumberPastTheMatch", kThree, "S:\\a", "C:\\a", 3, 0},
        FindCase{"LetterCaseCountsInTheSource", kThree, "s:\\b", "C:\\b", 1, 0},
        FindCase{"LetterCaseCountsInTheTarget", kThree, "S:\\b", "C:\\B", 1, 0},
        FindCase{"PrefixOfTheStoredTextIsNoMatch", kThree, "S:\\", "C:\\", 1, 0},
        FindCase{"SourceOfOneTargetOfAnother", kThree, "S:\\a", "C:\\b", 1, 0},
        FindCase{"TwinsFromOneGiveTheLower", kTwins, "S:\\x", "C:\\y", 1, 1},
        FindCase{"TwinsFromBetweenGiveTheHigher", kTwins, "S:\\x", "C:\\y", 2, 3},
        FindCase{"DeletedEntryIsNotFound",
                 {{1, kAvailable, "S:\\a", "C:\\a"}, {2, kIn, "S:\\a", "C:\\a"}},
                 "S:\\a",
                 "C:\\a",
                 1,
                 2},
        FindCase{"OtherStatusIsNotFound", {{1, kDelete, "S:\\a", "C:\\a"}}, "S:\\a", "C:\\a", 1, 0},
        FindCase{"NeverUsedNumberEndsTheSearch",
                 {{1, kIn, "S:\\o", "C:\\o"}, {3, kIn, "S:\\a", "C:\\a"}},
                 "S:\\a",
                 "C:\\a",
                 1,
                 0},
        FindCase{"EmptyPathsMatchEmptyValues", {{1, kIn, "", ""}}, "", "", 1, 1},
        FindCase{"TheLastNumber",
                 {{1, kDelete, "", ""}, {2, kIn, "S:\\o", "C:\\o"}, {99, kIn, "S:\\z", "C:\\z"}},
                 "S:\\z",
                 "C:\\z",
                 99,
                 99}),
    caseName<FindCase>);

TEST_F(EntryFunctions, TextsOf256AreAcceptedInCreationAndSearch) {
  // 256 bytes, not counting the NUL, is the longest text the length check accepts; one byte more
  // gives UPRC_STRING_TOO_LONG. The search at full length also shows that the paths were stored
  // uncut.
  const std::string description(256, 'd'), source(256, 's'), target(256, 't');
  uint32_t created = create(description.c_str(), source.c_str(), target.c_str());
  ASSERT_NE(created, 0u);
  EXPECT_EQ(text(ksnUP_GetDescription, created), description);
  const uint32_t start = 1;
  uint32_t found = 0;
  ASSERT_EQ(ksnUP_FindEntry(source.c_str(), target.c_str(), &start, &found), UPRC_OK);
  remember(found);
  EXPECT_EQ(entryNumberOf(found), entryNumberOf(created));
}

TEST_F(EntryFunctions, OpenedEntryCarriesTheStoredValuesInMemory) {
  uint32_t created = create("Payroll", "S:\\pay", "C:\\pay");
  // File-driven is left out on purpose: creation stored it as 1, so reading 0 below shows that the
  // opened object loaded the current value and not the creation default.
  ASSERT_EQ(ksnUP_SetEntryAttributes(created, UPATTR_ONE_PASS | UPATTR_BACKLEVEL), UPRC_OK);
  const uint32_t start = 1;
  uint32_t found = 0;
  ASSERT_EQ(ksnUP_FindEntry("S:\\pay", "C:\\pay", &start, &found), UPRC_OK);
  remember(found);
  // Opening by position and finding by paths both end in openEntry, so objects from either must
  // hold the same loaded values.
  for (uint32_t handle : {openAt(1), found}) {
    // The object is taken straight from the table, and its get methods are used instead of the
    // read ones, so the checks see what the opening loaded.
    std::shared_ptr<OpenEntry> entry = entryTable().getObject(handle);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getEntryNumber(), 1);
    EXPECT_EQ(entry->getDescription().text, "Payroll");
    EXPECT_EQ(entry->getStatus().text, "KSN_IN_USE");
    EXPECT_EQ(entry->getOnePass(), 1);
    EXPECT_EQ(entry->getFileDriven(), 0);
    EXPECT_EQ(entry->getBacklevel(), 1);
  }
}

TEST_F(EntryFunctions, EveryOpeningIssuesANewIndependentHandle) {
  uint32_t created = create("d", "s", "t");
  uint32_t byPosition = openAt(1);
  const uint32_t start = 1;
  uint32_t found = 0;
  ASSERT_EQ(ksnUP_FindEntry("s", "t", &start, &found), UPRC_OK);
  remember(found);
  std::set<uint32_t> handles = {created, byPosition, found};
  EXPECT_EQ(handles.size(), 3u);
  std::set<PiUpEntry*> objects;
  // Comparing bare addresses works because the table still owns all three objects after each
  // temporary pointer is gone; no address can be reused between the inserts.
  for (uint32_t handle : handles) objects.insert(entryTable().getObject(handle).get());
  EXPECT_EQ(objects.size(), 3u);

  // Deleting through one leaves the others open but stale: the entry they
  // opened is gone, so every call on them gives 6 and the free number stays
  // as the deletion left it; closing them still works.
  ASSERT_EQ(ksnUP_DeleteEntry(created), UPRC_OK);
  const std::vector<std::string> deleted = dump();
  // The text helper reports a failing call as its code in this form; 6 is UPRC_INVALID_HANDLE. The
  // handle is still in the table, but the deletion emptied the identity it is compared with.
  EXPECT_EQ(text(ksnUP_GetDescription, found), "<code 6>");
  EXPECT_EQ(ksnUP_SetDescription(byPosition, "into a free number"), UPRC_INVALID_HANDLE);
  EXPECT_EQ(dump(), deleted);
  EXPECT_EQ(ksnUP_FreeEntryHandle(byPosition), UPRC_OK);
}

TEST_F(EntryFunctions, ClosingTwiceGives0Then6) {
  uint32_t handle = create("d", "s", "t");
  const std::vector<std::string> before = dump();
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);
  // The first close emptied the slot in the table, so the second finds no object there. The entry
  // itself is still in the store.
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_INVALID_HANDLE);
  EXPECT_EQ(entryTable().getObject(handle), nullptr);
  EXPECT_EQ(dump(), before);  // closing never touches the store
}

TEST_F(EntryFunctions, DeletionFreesTheNumberAndClosesTheHandle) {
  uint32_t handle = create("d", "s", "t");
  ASSERT_EQ(ksnUP_AddPackageFile(handle, "a.pkg"), UPRC_OK);
  ASSERT_EQ(ksnUP_SetEntryAttributes(handle, 0x11D), UPRC_OK);
  EXPECT_EQ(ksnUP_DeleteEntry(handle), UPRC_OK);

  PiUpKeyword store(1);
  EXPECT_EQ(store.readStatus(1).text, "KSN_AVAILABLE");
  EXPECT_EQ(store.readDescription(1).text, "");
  EXPECT_EQ(store.readTime(1).text, "KSN_NEVER_UPDATED");
  // Deletion does not leave the attributes empty: the number goes back to the file-driven default,
  // whatever was set before.
  EXPECT_EQ(store.readAttributes(1), UPATTR_FILE_DRIVEN);
  EXPECT_TRUE(packageFiles(1).empty());

  char buffer[8];
  uint32_t required = 0;
  EXPECT_EQ(ksnUP_GetDescription(handle, buffer, sizeof buffer, &required), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_SetDescription(handle, "x"), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_DeleteEntry(handle), UPRC_INVALID_HANDLE);
  // Unlike a handle left stale by a deletion through another handle, which can still be closed,
  // this one was closed by the deletion itself.
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_INVALID_HANDLE);
  uint32_t none = 0;
  // Number 1 is available and is stepped over, then number 2 has no status and ends the walk, so
  // there is no first entry.
  EXPECT_EQ(ksnUP_GetEntryHandle(1, &none), UPRC_ENTRY_NOT_FOUND);
}

TEST_F(EntryFunctions, EntryNumberStaysWhileOthersComeAndGo) {
  const uint32_t first = create("1", "s1", "t1");
  const uint32_t second = create("2", "s2", "t2");
  const uint32_t third = create("3", "s3", "t3");
  ASSERT_EQ(ksnUP_DeleteEntry(first), UPRC_OK);
  // The deletion has already closed this handle, so it no longer belongs among the opened ones.
  opened_.erase(first);
  // Position 1 is now the entry of number 2; its number tells it apart.
  const uint32_t atOne = openAt(1);
  struct Case {
    uint32_t handle;
    uint32_t number;
  };
  // Two different handles, second and atOne, must both answer 2, since they were opened on the
  // same entry.
  for (const Case& c : {Case{second, 2}, Case{third, 3}, Case{atOne, 2}}) {
    uint32_t number = 0;
    EXPECT_EQ(ksnUP_GetEntryNumber(c.handle, &number), UPRC_OK);
    EXPECT_EQ(number, c.number);
  }
  // A new entry takes the free number 1; the others keep theirs, and a find
  // from the number after a match goes on past it.
  const uint32_t again = create("again", "s2", "t2");
  uint32_t number = 0;
  EXPECT_EQ(ksnUP_GetEntryNumber(again, &number), UPRC_OK);
  EXPECT_EQ(number, 1u);
  // Number 1 now has the same paths as number 2. Starting at 2 skips that twin and finds 2;
  // starting at 3 meets only the third entry, whose paths differ.
  uint32_t start = 2, found = 0;
  ASSERT_EQ(ksnUP_FindEntry("s2", "t2", &start, &found), UPRC_OK);
  remember(found);
  EXPECT_EQ(ksnUP_GetEntryNumber(found, &number), UPRC_OK);
  EXPECT_EQ(number, 2u);
  start = 3;
  EXPECT_EQ(ksnUP_FindEntry("s2", "t2", &start, &found), UPRC_ENTRY_NOT_FOUND);
}

TEST_F(EntryFunctions, DeletionTracesTheNestedCloseBetweenItsOwnRecords) {
  uint32_t handle = create("d", "s", "t");
  // Tracing starts after the creation, so its records do not appear in the expected list.
  traceOn();
  ASSERT_EQ(ksnUP_DeleteEntry(handle), UPRC_OK);
  // The close waits for the commit but still runs inside the deletion's frame, so records of
  // function 3 come before the exit record of 7.
  EXPECT_EQ(readTrace(tracePath()),
            (std::vector<TraceRecord>{entryRecord(7), entryRecord(3), exitRecord(3, "0"),
                                      exitRecord(7, "0")}));
}

TEST_F(EntryFunctions, ClosingABadHandleWritesNoExitRecord) {
  uint32_t handle = create("d", "s", "t");
  traceOn();
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);
  EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_DeleteEntry(handle), UPRC_INVALID_HANDLE);
  // The second close leaves an entry record with no exit. The deletion of the same bad handle runs
  // in the full frame, so it does write its exit, with code 6, and no nested close follows.
  EXPECT_EQ(readTrace(tracePath()),
            (std::vector<TraceRecord>{entryRecord(3), exitRecord(3, "0"), entryRecord(3),
                                      entryRecord(7), exitRecord(7, "6")}));
}

TEST_F(EntryFunctions, EachFunctionTracesItsOwnNumberAndCode) {
  traceOn();
  uint32_t handle = 0;
  const uint32_t start = 1;
  EXPECT_EQ(ksnUP_CreateUpdateEntry("d", "s", "t", &handle), UPRC_OK);
  remember(handle);
  uint32_t other = 0;
  EXPECT_EQ(ksnUP_GetEntryHandle(2, &other), UPRC_ENTRY_NOT_FOUND);
  // The null handle pointer fails the pointer check, so no search takes place although the paths
  // would match the entry just created.
  EXPECT_EQ(ksnUP_FindEntry("s", "t", &start, nullptr), UPRC_INVALID_POINTER);
  uint32_t number = 0;
  EXPECT_EQ(ksnUP_GetEntryNumber(handle, &number), UPRC_OK);
  EXPECT_EQ(ksnUP_GetEntryNumber(handle, nullptr), UPRC_INVALID_POINTER);
  EXPECT_EQ(
      readTrace(tracePath()),
      (std::vector<TraceRecord>{entryRecord(4), exitRecord(4, "0"), entryRecord(5),
                                exitRecord(5, "6000"), entryRecord(6), exitRecord(6, "4014"),
                                entryRecord(19), exitRecord(19, "0"), entryRecord(19),
                                exitRecord(19, "4014")}));
}

TEST_F(EntryFunctions, ThreadsCreatingAtOnceNeverClaimTheSameNumber) {
  constexpr int kThreads = 8;
  // Staying below 99 means that no creation can fail for want of a free number, so each missing
  // handle below is a real failure.
  constexpr int kPerThread = 12;  // 96 of the 99 numbers
  std::vector<std::vector<uint32_t>> handles(kThreads);
  // Opened handles stay open until the watcher has stopped: it looks into
  // every published object, and one closed under its eyes would be freed.
  std::vector<std::vector<uint32_t>> openedHandles(kThreads);
  std::atomic<bool> go{false};
  // Counts the creating threads that have not finished; the watcher stops once it reaches 0.
  std::atomic<int> running{kThreads};
  std::atomic<int> unnumbered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value because the loop goes on changing its variable. Each
    // thread appends to its own inner vectors, so these need no lock.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Names the thread and the turn, so the text stored under a number can later be matched
        // with the handle that this creation returned.
        const std::string description = "t" + std::to_string(t) + "-" + std::to_string(i);
        uint32_t handle = 0;
        // A failed creation is not reported here; it shows after the join as a vector with fewer
        // than 12 handles.
        if (ksnUP_CreateUpdateEntry(description.c_str(), "s", "t", &handle) == UPRC_OK)
          handles[t].push_back(handle);
        // Open one as well, so openings race with the creations.
        uint32_t opened = 0;
        if (ksnUP_GetEntryHandle(1, &opened) == UPRC_OK) openedHandles[t].push_back(opened);
      }
      --running;
    });
  }
  // Meanwhile, no published entry may ever show number 0.
  std::thread watcher([&] {
    while (!go) std::this_thread::yield();
    // There are at most 96 created and 96 opened handles, 192 in all, so the sweep up to 199
    // covers them if handles are given out from 1 upwards. Values that name no object give null
    // and are passed over.
    while (running > 0)
      for (uint32_t h = 1; h < 200; ++h)
        if (std::shared_ptr<OpenEntry> entry = entryTable().getObject(h);
            entry && entry->getEntryNumber() == 0)
          ++unnumbered;
  });
  go = true;
  for (std::thread& thread : threads) thread.join();
  watcher.join();
  for (const std::vector<uint32_t>& opened : openedHandles)
    for (uint32_t handle : opened) EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);

  EXPECT_EQ(unnumbered.load(), 0);
  std::set<int32_t> numbers;
  PiUpKeyword store(1);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(handles[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    for (std::size_t i = 0; i < handles[t].size(); ++i) {
      uint32_t handle = remember(handles[t][i]);
      int32_t number = entryNumberOf(handle);
      // The insert reports false when the number is already in the set, which means two creations
      // claimed it.
      EXPECT_TRUE(numbers.insert(number).second) << "number " << number << " claimed twice";
      EXPECT_EQ(store.readDescription(number).text,
                "t" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // With 96 distinct numbers and 96 as the largest, the numbers are exactly 1 to 96: each creation
  // took the lowest free one and left no gap.
  EXPECT_EQ(*numbers.rbegin(), kThreads * kPerThread);
}

// One thread closes a handle while others read and write through it. Each
// call either ran on the entry or found the handle closed; under the address
// and thread sanitizers, an entry freed under a running call would show.
TEST_F(EntryFunctions, ClosingAHandleWhileOtherThreadsUseItGives6AtWorst) {
  create("shared", "S:\\shared", "C:\\shared");
  constexpr int kRounds = 30;
  constexpr int kUsers = 3;
  std::atomic<int> unexpected{0};
  for (int round = 0; round < kRounds; ++round) {
    uint32_t handle = 0;
    // Each round opens a new handle on the one entry, since the close at the end of the previous
    // round used up the last.
    ASSERT_EQ(ksnUP_GetEntryHandle(1, &handle), UPRC_OK);
    std::atomic<int> started{0};
    std::vector<std::thread> users;
    for (int u = 0; u < kUsers; ++u) {
      users.emplace_back([&, u] {
        ++started;
        // A user stops only when a call does not return UPRC_OK, so the threads end because the
        // handle gets closed; if it stayed open, the joins below would wait forever.
        for (uint32_t code = UPRC_OK; code == UPRC_OK;) {
          char buffer[64];
          uint32_t required = 0;
          // User 0 writes and the other two read, so the close meets both kinds of store
          // transaction.
          code = u == 0 ? ksnUP_SetEntryAttributes(handle, UPATTR_FILE_DRIVEN)
                        : ksnUP_GetDescription(handle, buffer, sizeof buffer, &required);
          if (code != UPRC_OK && code != UPRC_INVALID_HANDLE) ++unexpected;
        }
      });
    }
    while (started < kUsers) std::this_thread::yield();
    // The delay runs through 0, 200, 400, 600 and 800 microseconds, so the close falls at
    // different points of the users' calls; round 7, for example, waits 400.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);
    for (std::thread& user : users) user.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  // Opens the entry afresh: closing handles under load must leave the entry and its description in
  // the store.
  EXPECT_EQ(text(ksnUP_GetDescription, openAt(1)), "shared");
}

}  // namespace
}  // namespace ksnup::test
