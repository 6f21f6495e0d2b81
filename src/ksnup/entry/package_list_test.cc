// The package file list in the store: the shapes a list takes under add,
// remove and remove-all, seen both through reads and from below the store
// (which positions were written, in which order, and which were left alone).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "entry/store_observer.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

using ksntest::StoreWrite;

constexpr int32_t kEntry = 12;
const std::string kNotFound = "KSN_NOT_FOUND";

std::string packageKey(int32_t position, int32_t entry = kEntry) {
  return "UPDT." + std::to_string(entry) + ".Package." + std::to_string(position) + ".";
}

// A stored list: position -> text, written straight into the store so the
// operations under test start from exactly this shape (gaps included).
struct Position {
  int32_t position;
  const char* text;
};

class PackageListTest : public ::testing::Test {
 protected:
  PackageListTest() {
    (void)keyword_.readStatus(1);  // creates the store for the observer
    observer_ = std::make_unique<ksntest::StoreObserver>(env_.storePath());
  }

  void seed(const std::vector<Position>& positions, int32_t entry = kEntry) {
    for (const Position& p : positions) {
      keyword_.setAttributeValue(ConfigString(packageKey(p.position, entry)),
                                 ConfigString(p.text));
    }
    (void)observer_->takeWrites();
  }
  static std::vector<StoreWrite> writesOf(const std::vector<Position>& positions, int32_t entry) {
    std::vector<StoreWrite> out;
    for (const Position& p : positions) out.push_back({packageKey(p.position, entry), p.text});
    return out;
  }
  void seedNames(int32_t count) {
    for (int32_t p = 1; p <= count; ++p) {
      keyword_.setAttributeValue(ConfigString(packageKey(p)), ConfigString("f" + std::to_string(p)));
    }
    (void)observer_->takeWrites();
  }

  // Positions 1 to `last` as the update program reads them.
  std::vector<std::string> read(int32_t last, int32_t entry = kEntry) const {
    std::vector<std::string> out;
    for (int32_t p = 1; p <= last; ++p) out.push_back(keyword_.readPackageFile(p, entry).text);
    return out;
  }

  ksntest::TestEnvironment env_;
  PiUpKeyword keyword_{1};
  std::unique_ptr<ksntest::StoreObserver> observer_;
};

struct RemoveCase {
  const char* what;
  std::vector<Position> stored;
  const char* name;
  int32_t result;
  std::vector<Position> writes;    // in order
  std::vector<std::string> after;  // positions 1 to 5 afterwards
};

// Each case works on an entry number of its own, so the cases share a store
// and still start from exactly their own list.
TEST_F(PackageListTest, RemoveShiftsTheLaterNamesDown) {
  const char* NF = "KSN_NOT_FOUND";
  const std::vector<RemoveCase> cases = {
      {"middle", {{1, "a"}, {2, "b"}, {3, "c"}}, "b", 0, {{2, "c"}, {3, NF}}, {"a", "c", NF, NF, NF}},
      {"first", {{1, "a"}, {2, "b"}, {3, "c"}}, "a", 0, {{1, "b"}, {2, "c"}, {3, NF}},
       {"b", "c", NF, NF, NF}},
      {"last", {{1, "a"}, {2, "b"}}, "b", 0, {{2, NF}}, {"a", NF, NF, NF, NF}},
      {"the only name", {{1, "a"}}, "a", 0, {{1, NF}}, {NF, NF, NF, NF, NF}},
      {"case differs", {{1, "a"}}, "A", 1, {}, {"a", NF, NF, NF, NF}},
      {"trailing space differs", {{1, "a"}}, "a ", 1, {}, {"a", NF, NF, NF, NF}},
      // Slot 1 takes the "b" it holds already: only slot 2 is written.
      {"duplicate: first only", {{1, "b"}, {2, "b"}}, "b", 0, {{2, NF}},
       {"b", NF, NF, NF, NF}},
      {"empty list", {}, "a", 1, {}, {NF, NF, NF, NF, NF}},
      {"the absent marker", {{1, "a"}}, NF, 1, {}, {"a", NF, NF, NF, NF}},
      {"beyond a gap stays unseen", {{1, "a"}, {2, "b"}, {5, "e"}}, "e", 1, {},
       {"a", "b", NF, NF, "e"}},
      {"before a gap", {{1, "a"}, {2, "b"}, {5, "e"}}, "a", 0, {{1, "b"}, {2, NF}},
       {"b", NF, NF, NF, "e"}},
      {"stored marker text ends the list", {{1, "a"}, {2, NF}, {3, "c"}}, "c", 1, {},
       {"a", NF, "c", NF, NF}},
  };
  int32_t entry = 20;
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++entry;
    seed(c.stored, entry);
    EXPECT_EQ(keyword_.removePackageFile(c.name, entry), c.result);
    EXPECT_EQ(observer_->takeWrites(), writesOf(c.writes, entry));
    EXPECT_EQ(read(5, entry), c.after);
  }
}

// The position after the last name is read, never written: a removal does
// not leave keys behind beyond the list.
TEST_F(PackageListTest, RemoveWritesNothingPastTheList) {
  seed({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(keyword_.removePackageFile("b", kEntry), 0);
  EXPECT_TRUE(observer_->holds(packageKey(3)));  // now holds the marker text
  EXPECT_FALSE(observer_->holds(packageKey(4)));
}

// A hundred stored names (more than adding makes): removal still walks to
// position 100, which receives the marker read from position 101.
TEST_F(PackageListTest, RemoveFromAFullStoreShiftsUpToPosition100) {
  seedNames(100);
  EXPECT_EQ(keyword_.removePackageFile("f1", kEntry), 0);
  const std::vector<StoreWrite> writes = observer_->takeWrites();
  ASSERT_EQ(writes.size(), 100u);
  EXPECT_EQ(writes.front(), (StoreWrite{packageKey(1), "f2"}));
  EXPECT_EQ(writes[98], (StoreWrite{packageKey(99), "f100"}));
  EXPECT_EQ(writes.back(), (StoreWrite{packageKey(100), kNotFound}));
  EXPECT_FALSE(observer_->holds(packageKey(101)));
}

TEST_F(PackageListTest, RemoveAllEmptiesUpToTheFirstEmptyPosition) {
  struct Case {
    const char* what;
    std::vector<Position> stored;
    std::vector<Position> writes;
    std::vector<std::string> after;
  };
  const char* NF = "KSN_NOT_FOUND";
  const std::vector<Case> cases = {
      {"three", {{1, "a"}, {2, "b"}, {3, "c"}}, {{1, NF}, {2, NF}, {3, NF}}, {NF, NF, NF, NF, NF}},
      {"empty", {}, {}, {NF, NF, NF, NF, NF}},
      {"gap at 3, name at 5", {{1, "a"}, {2, "b"}, {5, "e"}}, {{1, NF}, {2, NF}},
       {NF, NF, NF, NF, "e"}},
  };
  int32_t entry = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++entry;
    seed(c.stored, entry);
    EXPECT_EQ(keyword_.removeAllPackageFiles(entry), 0);
    EXPECT_EQ(observer_->takeWrites(), writesOf(c.writes, entry));
    EXPECT_EQ(read(5, entry), c.after);
  }
  EXPECT_FALSE(observer_->holds(packageKey(4, 41)));  // read, never written
}

TEST_F(PackageListTest, RemoveAllOfAFullStoreStopsAtPosition100) {
  seedNames(101);
  EXPECT_EQ(keyword_.removeAllPackageFiles(kEntry), 0);
  const std::vector<std::string> keys = observer_->takeWrittenKeys();
  ASSERT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.back(), packageKey(100));
  EXPECT_EQ(keyword_.readPackageFile(101, kEntry).text, "f101");
}

TEST_F(PackageListTest, AddFillsTheFirstEmptyPosition) {
  EXPECT_EQ(keyword_.addPackageFile("a", kEntry), 0u);
  EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{{packageKey(1), "a"}}));
  EXPECT_EQ(keyword_.addPackageFile("b", kEntry), 0u);
  EXPECT_EQ(keyword_.addPackageFile("a", kEntry), 0u);  // duplicates are kept
  EXPECT_EQ(read(4), (std::vector<std::string>{"a", "b", "a", kNotFound}));
}

TEST_F(PackageListTest, AddFillsAGapAndLeavesWhatLiesBeyondIt) {
  seed({{1, "a"}, {2, "b"}, {5, "e"}});
  EXPECT_EQ(keyword_.addPackageFile("c", kEntry), 0u);
  EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{{packageKey(3), "c"}}));
  EXPECT_EQ(read(5), (std::vector<std::string>{"a", "b", "c", kNotFound, "e"}));
  // A position holding the marker text is just as empty.
  seed({{4, "KSN_NOT_FOUND"}});
  EXPECT_EQ(keyword_.addPackageFile("d", kEntry), 0u);
  EXPECT_EQ(read(5), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// The marker is written like any name and then reads as an empty position.
TEST_F(PackageListTest, AddingTheAbsentMarkerDoesNotGrowTheList) {
  seed({{1, "a"}});
  EXPECT_EQ(keyword_.addPackageFile("KSN_NOT_FOUND", kEntry), 0u);
  EXPECT_EQ(observer_->takeWrites(), (std::vector<StoreWrite>{{packageKey(2), kNotFound}}));
  EXPECT_EQ(keyword_.addPackageFile("b", kEntry), 0u);
  EXPECT_EQ(read(3), (std::vector<std::string>{"a", "b", kNotFound}));
}

TEST_F(PackageListTest, TheHundredthAddFindsTheListFullAndWritesNothing) {
  for (int32_t i = 1; i <= 99; ++i) {
    ASSERT_EQ(keyword_.addPackageFile(("f" + std::to_string(i)).c_str(), kEntry), 0u) << i;
  }
  (void)observer_->takeWrites();
  EXPECT_EQ(keyword_.addPackageFile("one too many", kEntry), 6005u);
  EXPECT_TRUE(observer_->takeWrites().empty());
  EXPECT_EQ(keyword_.readPackageFile(99, kEntry).text, "f99");
  EXPECT_EQ(keyword_.readPackageFile(100, kEntry).text, kNotFound);
}

// readPackageFile takes the package number first; other entries are untouched.
TEST_F(PackageListTest, PositionsBelongToTheirEntry) {
  keyword_.setAttributeValue(ConfigString(packageKey(5, 2)), ConfigString("x"));
  EXPECT_EQ(keyword_.readPackageFile(5, 2).text, "x");
  EXPECT_EQ(keyword_.readPackageFile(2, 5).text, kNotFound);
  (void)observer_->takeWrites();
  EXPECT_EQ(keyword_.addPackageFile("mine", 3), 0u);
  EXPECT_EQ(keyword_.removeAllPackageFiles(4), 0);
  EXPECT_EQ(observer_->takeWrittenKeys(), std::vector<std::string>{packageKey(1, 3)});
}

}  // namespace
