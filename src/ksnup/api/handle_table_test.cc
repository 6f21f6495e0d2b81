// The handle table: next-fit issuing, growth in whole steps, lookups that
// stay safe while another thread grows the slots, and objects that outlive
// their slot while a lookup still holds them.
#include "ksnup/api/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Item {
  int value = 0;
};

std::shared_ptr<Item> newItem() { return std::make_shared<Item>(); }

// A table with handles 1..`issued` filled, then the given handles released.
struct Shape {
  const char* name;
  uint32_t issued;                    // handles 1..issued are added first
  std::vector<uint32_t> released;     // then these slots are emptied
  std::vector<uint32_t> expected;     // the next addObject calls return these
  uint32_t slotsAfter;                // slot count after those calls
};

class HandleTableShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(HandleTableShapes, IssuesHandlesNextFit) {
  const Shape& shape = GetParam();
  PiBbHandleManager<Item> table(100, 500);
  auto item = newItem();
  for (uint32_t i = 1; i <= shape.issued; ++i) ASSERT_EQ(table.addObject(item), i);
  for (uint32_t h : shape.released) table.removeObject(h);
  for (uint32_t want : shape.expected) EXPECT_EQ(table.addObject(item), want);
  EXPECT_EQ(table.slotCount(), shape.slotsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HandleTableShapes,
    ::testing::Values(
        Shape{"first_handles_count_up", 0, {}, {1, 2, 3}, 100},
        Shape{"full_table_grows_by_a_step", 99, {}, {100, 101}, 600},
        Shape{"released_handle_reused_after_wrap", 99, {5}, {5, 100}, 600},
        // lastHandle 7 after filling 1..7; releasing 4 and 7 leaves them the only holes
        // below the end; the search runs on from 8 first.
        Shape{"search_starts_after_last_handle", 7, {4}, {8, 9}, 100},
        Shape{"released_below_last_waits_for_wrap", 99, {4, 7}, {4, 7, 100}, 600}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(HandleTable, NextFitFromLastHandleThree) {
  // lastHandle 3 with slots 4 and 7 the only empty ones: 4 comes first, then 7.
  PiBbHandleManager<Item> table(8, 500);
  auto item = newItem();
  for (uint32_t i = 1; i <= 7; ++i) table.addObject(item);
  table.removeObject(4);
  table.removeObject(7);
  table.removeObject(3);
  EXPECT_EQ(table.addObject(item), 3u);  // wraps: nothing free from 8 on, 3 is the first hole
  EXPECT_EQ(table.addObject(item), 4u);
  EXPECT_EQ(table.addObject(item), 7u);
  EXPECT_EQ(table.addObject(item), 8u);  // full: grows, first new slot
  EXPECT_EQ(table.slotCount(), 508u);
}

TEST(HandleTable, LookupsAtTheEdges) {
  PiBbHandleManager<Item> table(100, 500);
  auto item = newItem();
  uint32_t handle = table.addObject(item);
  EXPECT_EQ(table.getObject(handle), item);
  EXPECT_EQ(table.getObject(0), nullptr);
  EXPECT_EQ(table.getObject(100), nullptr);  // the slot count itself
  EXPECT_EQ(table.getObject(0xFFFFFFFFu), nullptr);
  table.removeObject(100);  // beyond the table: nothing happens
  table.removeObject(0xFFFFFFFFu);
  EXPECT_EQ(table.getObject(handle), item);
  table.removeObject(handle);
  EXPECT_EQ(table.getObject(handle), nullptr);
}

TEST(HandleTable, SameObjectTwiceHasTwoHandles) {
  PiBbHandleManager<Item> table(100, 500);
  auto item = newItem();
  uint32_t a = table.addObject(item);
  uint32_t b = table.addObject(item);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.getObject(a), table.getObject(b));
}

TEST(HandleTable, ZeroSlotsStillNeverIssuesZero) {
  PiBbHandleManager<Item> table(0, 0);
  auto item = newItem();
  EXPECT_EQ(table.addObject(item), 1u);
  EXPECT_EQ(table.addObject(item), 2u);
}

// Adders grow the table again and again while readers look handles up and
// removers empty them; run under the sanitizers, a lookup that raced with
// the slots moving would show as a use after free.
TEST(HandleTable, ThreadsAddLookUpAndRemoveTogether) {
  PiBbHandleManager<Item> table(4, 3);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::shared_ptr<Item>> items(kThreads * kPerThread);
  for (auto& item : items) item = newItem();
  std::vector<std::vector<uint32_t>> handles(kThreads);
  std::atomic<bool> stop{false};

  std::thread reader([&] {
    while (!stop.load()) {
      uint32_t count = table.slotCount();
      for (uint32_t h = 0; h < count + 2; ++h) (void)table.getObject(h);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::shared_ptr<Item>& item = items[t * kPerThread + i];
        uint32_t h = table.addObject(item);
        EXPECT_EQ(table.getObject(h), item);
        handles[t].push_back(h);
        if (i % 3 == 0) {
          table.removeObject(h);
          handles[t].pop_back();
        }
      }
    });
  }
  for (std::thread& t : adders) t.join();
  stop = true;
  reader.join();

  // Every handle still held is unique and still maps to its own item.
  std::set<uint32_t> seen;
  for (const auto& list : handles)
    for (uint32_t h : list) {
      EXPECT_NE(h, 0u);
      EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " issued twice";
      EXPECT_NE(table.getObject(h), nullptr);
    }
}

}  // namespace

namespace {

TEST(HandleTable, TakeObjectHandsTheObjectToOneCallerOnly) {
  PiBbHandleManager<Item> table(100, 500);
  uint32_t handle = table.addObject(newItem());
  EXPECT_EQ(table.takeObject(0), nullptr);
  EXPECT_EQ(table.takeObject(100), nullptr);

  std::atomic<int> winners{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i)
    closers.emplace_back([&] {
      if (table.takeObject(handle) != nullptr) ++winners;
    });
  for (std::thread& t : closers) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(table.getObject(handle), nullptr);
}

}  // namespace

namespace {

// Counts its own destruction, so a test sees exactly when the last
// reference went.
struct Tracked {
  explicit Tracked(std::atomic<int>* deaths) : deaths(deaths) {}
  ~Tracked() { ++*deaths; }
  std::atomic<int>* deaths;
  int value = 7;
};

TEST(HandleTable, AnObjectTakenOutLivesUntilItsLastLookupIsDropped) {
  std::atomic<int> deaths{0};
  {
    PiBbHandleManager<Tracked> table(100, 500);
    uint32_t kept = table.addObject(std::make_shared<Tracked>(&deaths));
    uint32_t removed = table.addObject(std::make_shared<Tracked>(&deaths));
    uint32_t untouched = table.addObject(std::make_shared<Tracked>(&deaths));

    std::shared_ptr<Tracked> inUse = table.getObject(kept);
    table.takeObject(kept);  // closed by "another thread" while in use
    table.removeObject(removed);
    EXPECT_EQ(table.getObject(kept), nullptr);
    EXPECT_EQ(deaths.load(), 1) << "only the object nobody uses is gone";
    EXPECT_EQ(inUse->value, 7);
    inUse.reset();
    EXPECT_EQ(deaths.load(), 2);
    EXPECT_NE(table.getObject(untouched), nullptr);
  }
  EXPECT_EQ(deaths.load(), 3) << "the table lets go of what it still held";
}

// Closers take objects out while users look them up and read them; under
// the address and thread sanitizers a use that outlived its object shows.
TEST(HandleTable, ClosingWhileOthersUseNeverFreesAnObjectInUse) {
  std::atomic<int> deaths{0};
  PiBbHandleManager<Tracked> table(4, 4);
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};

  std::vector<std::thread> users;
  for (int u = 0; u < 3; ++u)
    users.emplace_back([&] {
      while (!stop.load()) {
        for (uint32_t h = 1; h < 8; ++h) {
          if (std::shared_ptr<Tracked> object = table.getObject(h)) {
            std::this_thread::yield();  // give a closer the chance to take it meanwhile
            EXPECT_EQ(object->value, 7);
            ++seen;
          }
        }
      }
    });
  std::thread closer([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint32_t h = table.addObject(std::make_shared<Tracked>(&deaths));
      std::this_thread::yield();
      table.takeObject(h);
    }
    stop = true;
  });
  closer.join();
  for (std::thread& user : users) user.join();
  EXPECT_EQ(deaths.load(), kRounds);
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
