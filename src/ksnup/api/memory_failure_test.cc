// Running out of memory inside a call: whichever allocation fails, the call
// returns UPRC_NOT_ENOUGH_MEMORY, the store rolls back to what it held
// before, the entry table keeps its objects, the outputs stay untouched and
// nothing leaks (the sanitizer build checks the last).
//
// The global operator new of this test program can be told to fail the n-th
// allocation of the calling thread from now on; each test sweeps n from 0
// upwards until a call gets through without meeting the failure.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ksnup/api/api_test_support.h"

namespace {

thread_local long allocationsBeforeFailure = -1;  // -1: never fail

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ksnup::test {
namespace {

constexpr uint32_t kFill = 0xA5A5A5A5u;

class MemoryFailure : public ApiTest {
 protected:
  // Calls `call` with the n-th allocation failing, for n = 0, 1, ... until it
  // succeeds untouched by the failure. Each failed call must give 8 and
  // leave the store and the table as they were; `undo` puts back what a
  // successful call changed, so the next round starts from the same state.
  template <class Call, class Undo>
  void sweep(const char* what, Call call, Undo undo) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n) + " fails");
      const std::vector<std::string> store = dump();
      const std::vector<PiUpEntry*> table = entryTableSnapshot();
      allocationsBeforeFailure = n;
      const uint32_t code = call();
      const bool failureMet = allocationsBeforeFailure == -1;
      allocationsBeforeFailure = -1;
      if (!failureMet) {
        EXPECT_EQ(code, UPRC_OK);
        ASSERT_GT(n, 0) << "the call allocates nothing";
        undo();
        return;
      }
      // A failure in the trace or after the work still lets the call succeed.
      if (code == UPRC_OK) {
        undo();
        continue;
      }
      ASSERT_EQ(code, UPRC_NOT_ENOUGH_MEMORY);
      EXPECT_EQ(dump(), store);
      EXPECT_EQ(entryTableSnapshot(), table);
      ASSERT_LT(n, 10000);
    }
  }
};

TEST_F(MemoryFailure, CreationIsWholeOrAbsent) {
  create("first", "s", "t");
  uint32_t handle = kFill;
  sweep(
      "create",
      [&] { return ksnUP_CreateUpdateEntry("second", "S:\\second", "C:\\second", &handle); },
      [&] {
        EXPECT_EQ(text(ksnUP_GetDescription, handle), "second");
        ASSERT_EQ(ksnUP_DeleteEntry(handle), UPRC_OK);
        handle = kFill;
      });
}

TEST_F(MemoryFailure, CreationWhoseHandleTableCannotGrow) {
  // Every slot taken, so the next handle needs a larger table. Earlier tests
  // of this process may have grown the table already, so it is filled to
  // whatever size it has now.
  uint32_t first = create("first", "s", "t");
  const uint32_t slots = entryTable().slotCount();
  uint32_t free = 0;
  for (uint32_t h = 1; h < slots; ++h) free += entryTable().getObject(h) == nullptr ? 1 : 0;
  for (uint32_t i = 0; i < free; ++i) ASSERT_NE(openAt(1), 0u);
  for (uint32_t h = 1; h < slots; ++h) ASSERT_NE(entryTable().getObject(h), nullptr) << h;
  ASSERT_EQ(entryTable().slotCount(), slots);
  uint32_t handle = kFill;
  sweep(
      "create", [&] { return ksnUP_CreateUpdateEntry("second", "s2", "t2", &handle); },
      [&] {
        ASSERT_EQ(ksnUP_DeleteEntry(handle), UPRC_OK);
        remember(handle);
      });
  EXPECT_EQ(text(ksnUP_GetDescription, first), "first");
}

TEST_F(MemoryFailure, OpeningFindingDeletingAndReading) {
  uint32_t entry = create("only", "S:\\only", "C:\\only");
  ASSERT_EQ(ksnUP_AddPackageFile(entry, "p.pkg"), UPRC_OK);
  uint32_t handle = kFill;
  const uint32_t start = 1;
  auto closeIt = [&] {
    ASSERT_EQ(ksnUP_FreeEntryHandle(handle), UPRC_OK);
    handle = kFill;
  };
  sweep(
      "open", [&] { return ksnUP_GetEntryHandle(1, &handle); }, closeIt);
  sweep(
      "find", [&] { return ksnUP_FindEntry("S:\\only", "C:\\only", &start, &handle); }, closeIt);
  sweep(
      "set", [&] { return ksnUP_SetDescription(entry, "changed"); },
      [&] { ASSERT_EQ(ksnUP_SetDescription(entry, "only"), UPRC_OK); });
  sweep(
      "remove a package file", [&] { return ksnUP_RemovePackageFile(entry, "p.pkg"); },
      [&] { ASSERT_EQ(ksnUP_AddPackageFile(entry, "p.pkg"), UPRC_OK); });
  sweep(
      "delete", [&] { return ksnUP_DeleteEntry(entry); },
      [&] {
        EXPECT_EQ(entryTable().getObject(entry), nullptr);
        entry = create("only", "S:\\only", "C:\\only");
        ASSERT_EQ(ksnUP_AddPackageFile(entry, "p.pkg"), UPRC_OK);
      });

  char buffer[16] = "untouched";
  uint32_t required = kFill;
  for (long n = 0; n < 8; ++n) {
    allocationsBeforeFailure = n;
    uint32_t code = ksnUP_GetDescription(entry, buffer, sizeof buffer, &required);
    allocationsBeforeFailure = -1;
    if (code == UPRC_OK) break;
    EXPECT_EQ(code, UPRC_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(required, kFill);
  }
  EXPECT_STREQ(buffer, "only");
}

}  // namespace
}  // namespace ksnup::test
