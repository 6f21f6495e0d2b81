// The ordinal table: one entry per ordinal, in order, and addresses that a
// caller binding by ordinal can use as the table's header describes.
#include "ksnup/api/ordinal_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "ksnup/engine.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

// The first two tests walk ordinalTable() itself, for its order and for the exact set of numbers
// it holds. The later ones look addresses up with ksnUP_ProcAddressByOrdinal and compare or call
// what comes back, so the lookup and the table have to agree. The last test takes one object
// through its life by way of looked-up addresses: construct, set and read its number, write a
// status, destroy. Its steps build on each other and must stay in that order.
TEST(OrdinalTable, SortedUniqueAndComplete) {
  auto table = ksnup::ordinalTable();
  ASSERT_FALSE(table.empty());
  // Strictly less, so a repeated ordinal fails here as well as one out of place.
  for (std::size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(table[i - 1].ordinal, table[i].ordinal) << table[i].name;
  for (const auto& e : table) {
    EXPECT_NE(e.address, nullptr) << e.ordinal;
    EXPECT_EQ(ksnUP_ProcAddressByOrdinal(e.ordinal), e.address) << e.name;
  }
  // Numbers beside or between the runs, such as 2 between 1 and 3, must give null rather than a
  // neighbour's address.
  for (uint32_t unknown : {0u, 2u, 51u, 106u, 225u, 301u, 303u, 399u, 405u, 0xFFFFFFFFu})
    EXPECT_EQ(ksnUP_ProcAddressByOrdinal(unknown), nullptr) << unknown;
}

TEST(OrdinalTable, HoldsEveryOrdinalOfTheSuiteAndNoOther) {
  std::vector<uint32_t> expected;
  for (uint32_t o = 1; o <= 37; o += 2) expected.push_back(o);          // the C interface
  for (uint32_t o : {50u, 52u, 53u}) expected.push_back(o);             // PiUpEntry
  for (uint32_t o = 55; o <= 79; o += 2) expected.push_back(o);
  for (uint32_t o = 100; o <= 105; ++o) expected.push_back(o);          // texts, PiUpKeyword
  for (uint32_t o : {107u, 108u}) expected.push_back(o);
  for (uint32_t o = 110; o <= 224; o += 2) expected.push_back(o);
  for (uint32_t o = 250; o <= 302; o += 2) expected.push_back(o);       // engine, totals, lock
  for (uint32_t o = 400; o <= 404; ++o) expected.push_back(o);          // extensions
  for (uint32_t o = 410; o <= 415; ++o) expected.push_back(o);          // signed-source policy
  for (uint32_t o = 420; o <= 423; ++o) expected.push_back(o);          // hold, dropped files
  std::vector<uint32_t> actual;
  for (const auto& e : ksnup::ordinalTable()) actual.push_back(e.ordinal);
  // Whole vectors are compared, so a missing, an extra or a misplaced ordinal fails. That is why
  // the runs above are pushed in ascending order.
  EXPECT_EQ(actual, expected);
}

TEST(OrdinalTable, FunctionsAndDataAreThemselves) {
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(35), reinterpret_cast<void*>(&ksnUP_GetLockHolderName));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(37), reinterpret_cast<void*>(&ksnUP_FreeLock));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(302), reinterpret_cast<void*>(&ksnUP_AcquireLock));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(101), &notFoundText);
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(276), reinterpret_cast<void*>(&fileSizeDifference));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(1), reinterpret_cast<void*>(&ksnUP_CreateUpdateEntry));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(280), reinterpret_cast<void*>(&loadCallbackLibrary));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(400), reinterpret_cast<void*>(&ksnUP_GetPackageFile));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(401), reinterpret_cast<void*>(&ksnUP_GetEntryNumber));
  EXPECT_EQ(ksnUP_ProcAddressByOrdinal(402), reinterpret_cast<void*>(&ksnUP_ReturnCodeText));
}

TEST(OrdinalTable, MembersThunksAndVirtualTablesWork) {
  ksntest::TestEnvironment env;
  // Construct through the thunk of ordinal 50, as a program binding by ordinal would.
  alignas(PiUpEntry) unsigned char memory[sizeof(PiUpEntry)];
  auto construct = reinterpret_cast<void (*)(void*)>(ksnUP_ProcAddressByOrdinal(50));
  construct(memory);
  auto* entry = std::launder(reinterpret_cast<PiUpEntry*>(memory));

  using SetNumber = void (PiUpEntry::*)(int32_t);
  using GetNumber = int32_t (PiUpEntry::*)() const;
  // A pointer to member does not convert to void*, so the looked-up address is that of a variable
  // holding one and is read through first.
  SetNumber set = *static_cast<const SetNumber*>(ksnUP_ProcAddressByOrdinal(65));
  GetNumber get = *static_cast<const GetNumber*>(ksnUP_ProcAddressByOrdinal(67));
  (entry->*set)(42);
  EXPECT_EQ((entry->*get)(), 42);

  // A keyword member works on the entry too: it writes the store of entry 42.
  using WriteStatus = void (PiUpKeyword::*)(const ConfigString&, int32_t);
  WriteStatus write = *static_cast<const WriteStatus*>(ksnUP_ProcAddressByOrdinal(132));
  (entry->*write)(inUseText, 42);
  EXPECT_EQ(entry->readStatus(42), inUseText);

  const void* vtable = nullptr;
  // Takes the object's first pointer-sized bytes as its virtual table pointer; memcpy avoids
  // reading them through an unrelated type.
  std::memcpy(&vtable, memory, sizeof vtable);
  EXPECT_EQ(vtable, ksnUP_ProcAddressByOrdinal(52));
  PiUpKeyword keyword(1);
  std::memcpy(&vtable, static_cast<void*>(&keyword), sizeof vtable);
  EXPECT_EQ(vtable, ksnUP_ProcAddressByOrdinal(107));

  // The object lives in a stack array, so this thunk may only run the destructor and must not free
  // the memory.
  auto destroy = reinterpret_cast<void (*)(PiUpEntry*)>(ksnUP_ProcAddressByOrdinal(53));
  destroy(entry);
}

}  // namespace
