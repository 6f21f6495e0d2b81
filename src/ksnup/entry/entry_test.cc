// PiUpEntry: its starting state, the ownership and release of its two
// lists, and the two byte totals (with their 64-bit and wrapping edges; the
// sanitizer build turns a leak, a double release or a signed overflow into
// a failure).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

// A list that tells how it ended: whether it was destroyed, and whether its
// nodes had been taken off (clear) before that, as the entry's release does.
struct ListEnd {
  int destroyed = 0;
  bool clearedFirst = false;
};

class WatchedList : public PointerList {
 public:
  explicit WatchedList(ListEnd* end, int names = 3) : end_(end) {
    for (int i = 0; i < names; ++i) append("file" + std::to_string(i) + ".dll");
    appendOwned(nullptr);  // a node without a string is released too
  }
  ~WatchedList() override {
    ++end_->destroyed;
    end_->clearedFirst = first() == nullptr;
  }

 private:
  ListEnd* end_;
};

WIN32_FIND_DATAA fileOfSize(uint64_t size) {
  WIN32_FIND_DATAA record{};
  record.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  record.nFileSizeLow = static_cast<uint32_t>(size);
  return record;
}

class EntryTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
  PiUpEntry entry_;
};

TEST_F(EntryTest, StartsEmpty) {
  EXPECT_EQ(entry_.getEntryNumber(), 0);
  EXPECT_EQ(entry_.getExtraValue(), 0);
  EXPECT_EQ(entry_.getSecondExtraValue(), 0);
  EXPECT_EQ(entry_.getPrimaryList(), nullptr);
  EXPECT_EQ(entry_.getSecondaryList(), nullptr);
  EXPECT_EQ(entry_.getNetByteTotal(), 0);
  EXPECT_EQ(entry_.getFullByteTotal(), 0);
  EXPECT_EQ(entry_.getDescription().text, "");
  EXPECT_EQ(entry_.saveAll(50), 0);  // an entry may save
  entry_.setEntryNumber(42);
  entry_.setExtraValue(-3);
  entry_.setSecondExtraValue(INT32_MAX);
  EXPECT_EQ(entry_.getEntryNumber(), 42);
  EXPECT_EQ(entry_.getExtraValue(), -3);
  EXPECT_EQ(entry_.getSecondExtraValue(), INT32_MAX);
}

TEST_F(EntryTest, TheEntryIsAKeywordOfTheSameStore) {
  PiUpKeyword keyword(1);
  EXPECT_TRUE(static_cast<PiUpKeyword&>(entry_) == keyword);
  keyword.writeSource(ConfigString("D:\\src"), 8);
  EXPECT_EQ(entry_.readSource(8).text, "D:\\src");
  // Destroyed through the base, as the entry table does.
  PiUpKeyword* asKeyword = new PiUpEntry;
  delete asKeyword;
}

struct CountStep {
  enum Kind { kNew, kReplaced, kAddNet, kAddFull } kind;
  uint64_t sourceSize;  // or the amount for kAddNet / kAddFull
  uint64_t targetSize;
};

struct TotalsCase {
  const char* what;
  int32_t onePass;
  int64_t startNet;
  int64_t startFull;
  std::vector<CountStep> steps;
  int64_t net;
  int64_t full;
};

TEST_F(EntryTest, CountingFilesGrowsTheTotals) {
  const uint64_t kFiveBillion = 5000000000ULL;  // high half 1, low half 705032704
  ASSERT_EQ(fileOfSize(kFiveBillion).nFileSizeHigh, 1u);
  ASSERT_EQ(fileOfSize(kFiveBillion).nFileSizeLow, 705032704u);
  using S = CountStep;
  const std::vector<TotalsCase> cases = {
      {"new file over 4 GiB", 0, 0, 0, {{S::kNew, kFiveBillion, 0}}, 5000000000LL, 5000000000LL},
      {"new file, one-pass", 1, 0, 0, {{S::kNew, kFiveBillion, 0}}, 5000000000LL, 0},
      {"new file, one-pass flag 5", 5, 0, 0, {{S::kNew, kFiveBillion, 0}}, 5000000000LL, 0},
      {"smaller replacement shrinks net", 0, 0, 0, {{S::kReplaced, 100, 300}}, -200, 100},
      {"replacement, one-pass", 1, 0, 0, {{S::kReplaced, 100, 300}}, -200, 0},
      {"replacement over 4 GiB", 0, 0, 0, {{S::kReplaced, 1ULL << 32, 1}}, 4294967295LL,
       4294967296LL},
      {"a mixed run", 0, 10, 20,
       {{S::kNew, 7, 0}, {S::kReplaced, 50, 20}, {S::kReplaced, 0, kFiveBillion},
        {S::kAddNet, static_cast<uint64_t>(-3), 0}, {S::kAddFull, 1000, 0}},
       10 + 7 + 30 - 5000000000LL - 3, 20 + 7 + 50 + 0 + 1000},
      // Nothing checks for overflow: the totals wrap, without undefined behaviour.
      {"net wraps past the top", 0, INT64_MAX, 0, {{S::kNew, 1, 0}}, INT64_MIN, 1},
      {"full wraps past the top", 0, 0, INT64_MAX, {{S::kAddFull, 2, 0}}, 0, INT64_MIN + 1},
      {"net wraps past the bottom", 1, INT64_MIN, 0, {{S::kReplaced, 0, 1}}, INT64_MAX, 0},
      {"largest file", 0, 0, 0, {{S::kNew, UINT64_MAX, 0}}, -1, -1},
  };
  for (const TotalsCase& c : cases) {
    SCOPED_TRACE(c.what);
    PiUpEntry entry;
    entry.setOnePass(c.onePass);
    entry.setNetByteTotal(c.startNet);
    entry.setFullByteTotal(c.startFull);
    for (const CountStep& step : c.steps) {
      const WIN32_FIND_DATAA source = fileOfSize(step.sourceSize);
      const WIN32_FIND_DATAA target = fileOfSize(step.targetSize);
      switch (step.kind) {
        case S::kNew: entry.countNewFile(&source); break;
        case S::kReplaced: entry.countReplacedFile(&source, &target); break;
        case S::kAddNet: entry.addToNetByteTotal(static_cast<int64_t>(step.sourceSize)); break;
        case S::kAddFull: entry.addToFullByteTotal(static_cast<int64_t>(step.sourceSize)); break;
      }
    }
    EXPECT_EQ(entry.getNetByteTotal(), c.net);
    EXPECT_EQ(entry.getFullByteTotal(), c.full);
  }
}

// The one-pass flag that counts is the in-memory one that loadAll brings.
TEST_F(EntryTest, TheOnePassFlagComesFromTheLoadedEntry) {
  entry_.writeOnePass(1, 3);
  entry_.loadAll(3);
  const WIN32_FIND_DATAA file = fileOfSize(10);
  entry_.countNewFile(&file);
  EXPECT_EQ(entry_.getFullByteTotal(), 0);
  entry_.writeOnePass(0, 3);  // the store alone does not change the count
  entry_.countNewFile(&file);
  EXPECT_EQ(entry_.getFullByteTotal(), 0);
  entry_.loadAll(3);
  entry_.countNewFile(&file);
  EXPECT_EQ(entry_.getFullByteTotal(), 10);
  EXPECT_EQ(entry_.getNetByteTotal(), 30);
}

TEST_F(EntryTest, ReplacingAListReleasesTheOldOne) {
  ListEnd first, second, third;
  auto* list1 = new WatchedList(&first);
  auto* list2 = new WatchedList(&second, 0);
  EXPECT_EQ(entry_.setPrimaryList(list1), list1);
  EXPECT_EQ(entry_.getPrimaryList(), list1);
  EXPECT_EQ(first.destroyed, 0);

  EXPECT_EQ(entry_.setPrimaryList(list2), list2);
  EXPECT_EQ(first.destroyed, 1);
  EXPECT_TRUE(first.clearedFirst);  // nodes released by the entry, then clear()

  EXPECT_EQ(entry_.setPrimaryList(nullptr), nullptr);
  EXPECT_EQ(second.destroyed, 1);
  EXPECT_EQ(entry_.getPrimaryList(), nullptr);

  auto* list3 = new WatchedList(&third, 50);
  entry_.setSecondaryList(list3);
  EXPECT_EQ(entry_.getSecondaryList(), list3);
  entry_.setSecondaryList(nullptr);
  EXPECT_EQ(third.destroyed, 1);
  EXPECT_TRUE(third.clearedFirst);
  EXPECT_EQ(entry_.getSecondaryList(), nullptr);
}

// Handing over the list already held must not release it: the entry would
// keep a dangling pointer and release it a second time later.
TEST_F(EntryTest, SettingTheListAlreadyHeldKeepsIt) {
  ListEnd primary, secondary;
  auto* list1 = new WatchedList(&primary);
  auto* list2 = new WatchedList(&secondary);
  entry_.setPrimaryList(list1);
  entry_.setSecondaryList(list2);
  entry_.setNetByteTotal(5);
  EXPECT_EQ(entry_.setPrimaryList(list1), list1);
  entry_.setSecondaryList(list2);
  EXPECT_EQ(primary.destroyed, 0);
  EXPECT_EQ(secondary.destroyed, 0);
  EXPECT_EQ(entry_.getNetByteTotal(), 0);  // a new primary count starts all the same
  ASSERT_NE(list1->first(), nullptr);
  EXPECT_EQ(*list1->first()->string, "file0.dll");
  entry_.setPrimaryList(nullptr);
  entry_.setSecondaryList(nullptr);
  EXPECT_EQ(primary.destroyed, 1);
  EXPECT_EQ(secondary.destroyed, 1);
}

TEST_F(EntryTest, OnlyThePrimaryListResetsTheTotals) {
  ListEnd end;
  entry_.setNetByteTotal(-7);
  entry_.setFullByteTotal(9);
  entry_.setSecondaryList(new WatchedList(&end));
  EXPECT_EQ(entry_.getNetByteTotal(), -7);
  EXPECT_EQ(entry_.getFullByteTotal(), 9);
  entry_.setSecondaryList(nullptr);
  EXPECT_EQ(entry_.getNetByteTotal(), -7);

  entry_.setPrimaryList(nullptr);  // even a null list starts a new count
  EXPECT_EQ(entry_.getNetByteTotal(), 0);
  EXPECT_EQ(entry_.getFullByteTotal(), 0);
}

// Destroying the entry leaves its lists to whoever still points at them.
TEST_F(EntryTest, DestroyingTheEntryLeavesItsLists) {
  ListEnd primary, secondary;
  auto* list1 = new WatchedList(&primary);
  auto* list2 = new WatchedList(&secondary);
  {
    PiUpEntry entry;
    entry.setPrimaryList(list1);
    entry.setSecondaryList(list2);
  }
  EXPECT_EQ(primary.destroyed, 0);
  EXPECT_EQ(secondary.destroyed, 0);
  EXPECT_EQ(list1->size(), 4u);
  delete list1;
  delete list2;
}

}  // namespace
