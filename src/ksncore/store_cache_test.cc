// The WAL-index header check and the cache's own rules, on plain memory.
#include "ksncore/store_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace ksncore {
namespace {

// A header as a writer leaves it: version, change counter, initialised,
// page size, log size, salts, and the checksum over the first 40 bytes.
WalIndexHeader validHeader(uint32_t change) {
  WalIndexHeader h;
  h.words[0] = 3007000;
  h.words[2] = change;
  unsigned char flags[4] = {1, 0, 0x10, 0x00};  // initialised, native sums, 4096-byte pages
  // The bytes are copied as they lie in memory, so the initialised flag is byte 12 of the header
  // on any host, the byte the "not initialised" case clears.
  std::memcpy(&h.words[3], flags, sizeof flags);
  h.words[4] = 12;  // frames in the log
  h.words[5] = 3;   // pages in the database
  h.words[8] = 0x1234;
  h.words[9] = 0x5678;
  // Words 10 and 11, the checksum, are not filled in here: a caller seals the header after its
  // last change to it.
  return h;
}

// Two running sums over words 0 to 9, each feeding the other, so the order of the words counts.
// Words 1, 2, 3, 4 give s1 = 1, s2 = 2 + 1 = 3, then s1 = 1 + 3 + 3 = 7 and s2 = 3 + 4 + 7 = 14.
// Overflow wraps, as unsigned arithmetic does.
void seal(WalIndexHeader& h) {
  uint32_t s1 = 0, s2 = 0;
  for (int i = 0; i < 10; i += 2) {
    s1 += h.words[i] + s2;
    s2 += h.words[i + 1] + s1;
  }
  h.words[10] = s1;
  h.words[11] = s2;
}

// The start of a WAL index: the two copies of the header.
struct Index {
  uint32_t words[2 * WalIndexHeader::kWords];
  // The copies are taken as given, equal or not, so that a case can lay out a torn header.
  void set(const WalIndexHeader& first, const WalIndexHeader& second) {
    std::memcpy(words, first.words, sizeof first.words);
    std::memcpy(words + WalIndexHeader::kWords, second.words, sizeof second.words);
  }
};

// Each row starts from two equal, sealed copies and breaks one rule, keeping the others where it
// can, so that a refusal points to the rule named.
TEST(WalIndexHeaderTest, OnlyAWholeInitialisedKnownHeaderIsTaken) {
  struct Case {
    const char* what;
    std::function<void(WalIndexHeader& first, WalIndexHeader& second)> change;
    bool taken;
  };
  const Case cases[] = {
      {"whole", [](WalIndexHeader&, WalIndexHeader&) {}, true},
      {"copies of two commits (torn)",
       [](WalIndexHeader&, WalIndexHeader& second) {
         // This copy is sealed in its own right: both checksums hold, and only comparing the
         // copies (change counter 7 against 8) shows the tear.
         second = validHeader(8);
         seal(second);
       },
       false},
      {"one word of a copy differs", [](WalIndexHeader&, WalIndexHeader& second) { ++second.words[4]; },
       false},
      {"not initialised",
       [](WalIndexHeader& first, WalIndexHeader& second) {
         reinterpret_cast<unsigned char*>(first.words)[12] = 0;
         // Sealed again and copied, so that neither the checksum nor a difference between the
         // copies can be the reason for the refusal.
         seal(first);
         second = first;
       },
       false},
      {"another version",
       [](WalIndexHeader& first, WalIndexHeader& second) {
         first.words[0] = 3007001;
         seal(first);
         second = first;
       },
       false},
      {"checksum does not hold",
       [](WalIndexHeader& first, WalIndexHeader& second) {
         // Flipped after the sealing and then copied: the copies agree, but on a wrong sum.
         first.words[11] ^= 1;
         second = first;
       },
       false},
      {"all zero (never written)",
       [](WalIndexHeader& first, WalIndexHeader& second) { first = second = WalIndexHeader(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WalIndexHeader first = validHeader(7);
    seal(first);
    WalIndexHeader second = first;
    c.change(first, second);
    Index index;
    index.set(first, second);
    WalIndexHeader read;
    EXPECT_EQ(readWalIndexHeader(index.words, &read), c.taken);
    if (c.taken) {
      EXPECT_TRUE(read == first);
    }
  }
  WalIndexHeader read;
  // StoreConnection::walIndex() answers null when the store is not in WAL mode or the index cannot
  // be had, so null must read as "no header".
  EXPECT_FALSE(readWalIndexHeader(nullptr, &read)) << "no index";
}

TEST(StoreCacheTest, KeepsValuesAndAbsencesUnderTheHeaderTheyWereReadUnder) {
  WalIndexHeader one = validHeader(1), two = validHeader(2);
  seal(one);
  seal(two);
  StoreCache cache;
  const StoreKey a{"scope", "component", "identifier", "a"};
  const StoreKey b{"scope", "component", "identifier", "b"};
  const std::string_view text = "text of a";

  cache.put(a, &text);
  EXPECT_EQ(cache.find(a), nullptr) << "no header adopted: nothing is kept";

  cache.adopt(one);
  cache.put(a, &text);
  // A null text records that the store holds nothing under the key. find() then gives an entry
  // with present false, while a null from find() means the cache does not know.
  cache.put(b, nullptr);
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_TRUE(cache.find(a)->present);
  EXPECT_EQ(cache.find(a)->text, "text of a");
  ASSERT_NE(cache.find(b), nullptr);
  EXPECT_FALSE(cache.find(b)->present);

  cache.adopt(one);
  EXPECT_NE(cache.find(a), nullptr) << "the same header keeps the values";
  cache.forget(b);
  EXPECT_EQ(cache.find(b), nullptr);
  EXPECT_NE(cache.find(a), nullptr) << "forgetting one key leaves the others";
  EXPECT_TRUE(cache.holds(one));
  cache.adopt(two);
  EXPECT_EQ(cache.find(a), nullptr) << "another header drops them";
  EXPECT_TRUE(cache.holds(two));
  cache.put(a, &text);
  // Clearing forgets the adopted header along with the values; StoreConnection::fail() clears the
  // cache this way after an error.
  cache.clear();
  EXPECT_EQ(cache.find(a), nullptr);
  EXPECT_FALSE(cache.holds(two));
}

// Other splits of the same characters, and keys that differ only in the
// middle of their first three parts (which share a hash), are all apart.
TEST(StoreCacheTest, KeysOfOtherSplitsOfTheSameCharactersStayApart) {
  WalIndexHeader h = validHeader(1);
  seal(h);
  StoreCache cache;
  cache.adopt(h);
  const char* scope = "the scope of the key";
  const char* component = "the component of it";
  const char* list = "the list of entries";
  const StoreKey keys[] = {{"ab", "c", "d", "e"},
                           {"a", "bc", "d", "e"},
                           {"a", "b", "cd", "e"},
                           {"a", "b", "c", "de"},
                           {"", "abc", "d", "e"},
                           {scope, component, list, "UPDT.1.Status"},
                           {"the scope xf the key", component, list, "UPDT.1.Status"},
                           {scope, "the compoxent of it", list, "UPDT.1.Status"},
                           {scope, component, "the list xf entries", "UPDT.1.Status"},
                           {scope, component, list, "UPDT.1.Statu"},
                           {scope, component, list, "UPDT.1.Status-and-more"},
                           {scope, component, list, "UPDT.1.Status-and-mxre"}};
  auto textOf = [](const StoreKey& k) {
    return std::string(k.scope) + "|" + std::string(k.component) + "|" + std::string(k.identifier) + "|" +
           std::string(k.key);
  };
  for (const StoreKey& k : keys) {
    const std::string text = textOf(k);
    const std::string_view view = text;
    cache.put(k, &view);
  }
  const std::string_view noteText = "note";
  cache.putNote(textOf(keys[0]), noteText);
  for (const StoreKey& k : keys) {
    ASSERT_NE(cache.find(k), nullptr) << textOf(k);
    EXPECT_EQ(cache.find(k)->text, textOf(k));
  }
  ASSERT_NE(cache.findNote(textOf(keys[0])), nullptr);
  EXPECT_EQ(cache.findNote(textOf(keys[0]))->text, "note");
  EXPECT_EQ(cache.findNote(textOf(keys[1])), nullptr);
}

TEST(StoreCacheTest, StartsAfreshWhenFullAndKeepsTheNewValue) {
  WalIndexHeader h = validHeader(1);
  seal(h);
  StoreCache cache;
  cache.adopt(h);
  std::string names[StoreCache::kMaxValues + 1];
  // The bound is inclusive: kMaxValues + 1 different keys go in, and the last put is the one that
  // finds the cache full.
  for (std::size_t i = 0; i <= StoreCache::kMaxValues; ++i) {
    names[i] = "key " + std::to_string(i);
    cache.put({"s", "c", "i", names[i]}, nullptr);
  }
  EXPECT_LE(cache.size(), StoreCache::kMaxValues);
  EXPECT_NE(cache.find({"s", "c", "i", names[StoreCache::kMaxValues]}), nullptr);
  // A value already kept is replaced in place, even when the cache is full.
  const std::string_view text = "now present";
  cache.put({"s", "c", "i", names[StoreCache::kMaxValues]}, &text);
  EXPECT_TRUE(cache.find({"s", "c", "i", names[StoreCache::kMaxValues]})->present);
}

}  // namespace
}  // namespace ksncore
