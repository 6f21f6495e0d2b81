// The C interface over a store that cannot be used: every call that needed
// the store returns UPRC_STORE_UNAVAILABLE, changes nothing, issues no
// handle and leaves a handle it would have closed open; the message log
// names the file and the cause; and the store works again once the fault
// is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "ksncore/store_fault_support.h"
#include "ksncore/store_test_support.h"
#include "ksnup/ksnup.h"

namespace ksnup::test {
namespace {

using storetest::inOwnThread;

uint32_t textCode(TextGetter getter, uint32_t handle) {
  char buffer[300];
  uint32_t required = 0;
  return getter(handle, buffer, sizeof buffer, &required);
}

struct NamedCall {
  const char* name;
  std::function<uint32_t(uint32_t handle)> call;
};

// Every function of the interface that touches the store, on an open handle
// (those without one ignore it). Writers first.
const std::vector<NamedCall>& writingCalls() {
  static const std::vector<NamedCall> calls = {
      {"SetDescription", [](uint32_t h) { return ksnUP_SetDescription(h, "changed"); }},
      {"SetSourcePath", [](uint32_t h) { return ksnUP_SetSourcePath(h, "C:\\changed"); }},
      {"SetTargetPath", [](uint32_t h) { return ksnUP_SetTargetPath(h, "C:\\changed"); }},
      {"SetCallbackDLL", [](uint32_t h) { return ksnUP_SetCallbackDLL(h, "changed.dll"); }},
      {"SetEntryAttributes", [](uint32_t h) { return ksnUP_SetEntryAttributes(h, 0x10); }},
      {"AddPackageFile", [](uint32_t h) { return ksnUP_AddPackageFile(h, "new.lst"); }},
      {"RemovePackageFile", [](uint32_t h) { return ksnUP_RemovePackageFile(h, "one.lst"); }},
      {"DeleteEntry", [](uint32_t h) { return ksnUP_DeleteEntry(h); }},
  };
  return calls;
}

const std::vector<NamedCall>& readingCalls() {
  static const std::vector<NamedCall> calls = {
      {"GetDescription", [](uint32_t h) { return textCode(ksnUP_GetDescription, h); }},
      {"GetSourcePath", [](uint32_t h) { return textCode(ksnUP_GetSourcePath, h); }},
      {"GetTargetPath", [](uint32_t h) { return textCode(ksnUP_GetTargetPath, h); }},
      {"GetCallbackDLL", [](uint32_t h) { return textCode(ksnUP_GetCallbackDLL, h); }},
      {"GetEntryAttributes",
       [](uint32_t h) {
         uint32_t attributes = 0;
         return ksnUP_GetEntryAttributes(h, &attributes);
       }},
  };
  return calls;
}

class StoreFailureTest : public ApiTest {
 protected:
  // Makes entry 1 ("first", with one package file) on a thread of its own,
  // so that no connection of the library stays open on the store. Its
  // handle stays open.
  uint32_t seedFirstEntry() {
    uint32_t handle = 0;
    inOwnThread([&] {
      handle = create("first", "C:\\src", "C:\\dst");
      EXPECT_EQ(ksnUP_AddPackageFile(handle, "one.lst"), UPRC_OK);
    });
    return handle;
  }

  // The calls that open or create, each of which must give the code and
  // issue no handle (the output keeps what the caller put there).
  void expectOpeningCalls(uint32_t code) {
    const std::vector<PiUpEntry*> table = entryTableSnapshot();
    const uint32_t start = 1;
    struct {
      const char* name;
      std::function<uint32_t(uint32_t*)> call;
    } const opening[] = {
        {"CreateUpdateEntry",
         [](uint32_t* h) { return ksnUP_CreateUpdateEntry("new", "C:\\a", "C:\\b", h); }},
        {"GetEntryHandle", [](uint32_t* h) { return ksnUP_GetEntryHandle(1, h); }},
        {"FindEntry",
         [&](uint32_t* h) { return ksnUP_FindEntry("C:\\src", "C:\\dst", &start, h); }},
    };
    for (const auto& c : opening) {
      uint32_t handle = 777;
      EXPECT_EQ(c.call(&handle), code) << c.name;
      EXPECT_EQ(handle, 777u) << c.name;
    }
    EXPECT_EQ(entryTableSnapshot(), table);
  }

  void expectCalls(const std::vector<NamedCall>& calls, uint32_t handle, uint32_t code) {
    for (const NamedCall& c : calls) EXPECT_EQ(c.call(handle), code) << c.name;
  }

  // The store's lines in the message log name the file and the cause.
  void expectLogged(const std::string& cause) {
    const std::vector<std::string> lines = storetest::storeLogLines(env_);
    bool found = false;
    for (const std::string& line : lines)
      found = found || (line.find(env_.storePath()) != std::string::npos &&
                        line.find(cause) != std::string::npos);
    EXPECT_TRUE(found) << "no line with \"" << cause << "\" in\n"
                       << ksntest::readFile(env_.messageLogPath());
  }

  void expectFirstEntryIntact(uint32_t handle) {
    EXPECT_EQ(text(ksnUP_GetDescription, handle), "first");
    EXPECT_EQ(text(ksnUP_GetSourcePath, handle), "C:\\src");
    EXPECT_EQ(packageFiles(entryNumberOf(handle)), std::vector<std::string>{"one.lst"});
  }
};

// The fault that made creation return 0 with a handle bound to entry 1,
// which belonged to another entry in use: a writer elsewhere holds the
// store past the busy timeout.
TEST_F(StoreFailureTest, BusyStoreFailsWritersWithoutAHandleAndLeavesTheirHandlesOpen) {
  storetest::ShortBusyTimeout shortWait(200);
  const uint32_t first = seedFirstEntry();
  const std::vector<std::string> before = dump();
  {
    storetest::WriteLockHolder other(env_.storePath());
    uint32_t handle = 777;
    const std::vector<PiUpEntry*> table = entryTableSnapshot();
    EXPECT_EQ(ksnUP_CreateUpdateEntry("new", "C:\\a", "C:\\b", &handle), UPRC_STORE_UNAVAILABLE);
    EXPECT_EQ(handle, 777u);
    EXPECT_EQ(entryTableSnapshot(), table);
    expectCalls(writingCalls(), first, UPRC_STORE_UNAVAILABLE);
    // Readers do not wait for a writer, so they still answer.
    expectCalls(readingCalls(), first, UPRC_OK);
  }
  EXPECT_EQ(dump(), before);
  expectFirstEntryIntact(first);  // the refused deletion left the handle open
  expectLogged("busy: another program holds the store");

  const uint32_t second = create("second", "C:\\a", "C:\\b");
  EXPECT_EQ(entryNumberOf(second), 2);
  EXPECT_EQ(ksnUP_DeleteEntry(first), UPRC_OK);
}

// A setter given the value the store holds, which the cache proves equal,
// begins no write transaction: it succeeds while another program holds the
// write lock, where a setter given a new value waits and fails.
TEST_F(StoreFailureTest, ASetterGivenTheStoredValueNeedsNoWriteLock) {
  storetest::ShortBusyTimeout shortWait(200);
  const uint32_t first = seedFirstEntry();
  inOwnThread([&] {
    struct Case {
      const char* what;
      std::function<uint32_t(const char* text, uint32_t word)> set;
      const char* stored;
      uint32_t storedWord;
    } cases[] = {
        {"description", [&](const char* t, uint32_t) { return ksnUP_SetDescription(first, t); },
         "first", 0},
        {"source", [&](const char* t, uint32_t) { return ksnUP_SetSourcePath(first, t); },
         "C:\\src", 0},
        {"attributes", [&](const char*, uint32_t w) { return ksnUP_SetEntryAttributes(first, w); },
         nullptr, UPATTR_FILE_DRIVEN},
        {"held", [&](const char*, uint32_t w) { return ksnUP_SetHeld(first, w); }, nullptr, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Twice outside the hold: the second finds the value in place, so the
      // cache knows it and the identity from then on.
      EXPECT_EQ(c.set(c.stored, c.storedWord), UPRC_OK);
      EXPECT_EQ(c.set(c.stored, c.storedWord), UPRC_OK);
      storetest::WriteLockHolder other(env_.storePath());
      EXPECT_EQ(c.set(c.stored, c.storedWord), UPRC_OK);
      EXPECT_EQ(c.set("C:\\changed", c.storedWord != 0 ? 0u : 1u),
                UPRC_STORE_UNAVAILABLE);
    }
  });
  expectFirstEntryIntact(first);
}

// Held exclusively, the store turns readers away too: a look-up must not
// answer "not found" or hand out a handle for what it could not read.
TEST_F(StoreFailureTest, StoreHeldExclusivelyFailsReadersAsWell) {
  storetest::ShortBusyTimeout shortWait(200);
  const uint32_t first = seedFirstEntry();
  uint32_t code = 0;
  {
    storetest::ExclusiveHolder other(env_.storePath());
    inOwnThread([&] {
      expectOpeningCalls(UPRC_STORE_UNAVAILABLE);
      expectCalls(readingCalls(), first, UPRC_STORE_UNAVAILABLE);
      uint32_t handle = 0;
      code = ksnUP_GetEntryHandle(2, &handle);
    });
  }
  EXPECT_EQ(code, UPRC_STORE_UNAVAILABLE);  // not UPRC_ENTRY_NOT_FOUND
  inOwnThread([&] { expectFirstEntryIntact(first); });
}

// Checks that fail before any store work keep their own codes.
TEST_F(StoreFailureTest, ChecksBeforeTheStoreWorkKeepTheirCodes) {
  std::filesystem::create_directories(env_.storePath());  // a folder where the file belongs
  uint32_t handle = 0;
  EXPECT_EQ(ksnUP_CreateUpdateEntry(nullptr, "a", "b", &handle), UPRC_INVALID_POINTER);
  EXPECT_EQ(ksnUP_GetEntryHandle(0, &handle), UPRC_INVALID_ENTRY_INDEX);
  EXPECT_EQ(ksnUP_SetDescription(0, "x"), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_GetEntryHandle(1, &handle), UPRC_STORE_UNAVAILABLE);
}

// Files that are no store, or no longer a whole one. Each is made after the
// store held entry 1, with no connection of the library open on it.
struct BrokenFile {
  const char* name;
  std::function<void(const ksntest::TestEnvironment&)> breakIt;
  const char* cause;
};

void PrintTo(const BrokenFile& file, std::ostream* out) { *out << file.name; }

class BrokenStoreFileTest : public StoreFailureTest,
                            public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(BrokenStoreFileTest, EveryCallFailsAndTheFileIsLeftAlone) {
  const uint32_t first = seedFirstEntry();
  GetParam().breakIt(env_);
  std::error_code ignored;
  const auto sizeBefore = std::filesystem::file_size(env_.storePath(), ignored);

  expectOpeningCalls(UPRC_STORE_UNAVAILABLE);
  expectCalls(readingCalls(), first, UPRC_STORE_UNAVAILABLE);
  expectCalls(writingCalls(), first, UPRC_STORE_UNAVAILABLE);
  EXPECT_NE(entryNumberOf(first), 0);  // DeleteEntry left it open
  expectLogged(GetParam().cause);
  EXPECT_EQ(std::filesystem::file_size(env_.storePath(), ignored), sizeBefore);
}

void writeGarbage(const ksntest::TestEnvironment& env) {
  std::string garbage;
  for (int i = 0; i < 600; ++i) garbage += "this is no database ";
  ksntest::writeFile(env.storePath(), garbage);
}

void truncateToHalf(const ksntest::TestEnvironment& env) {
  std::filesystem::resize_file(env.storePath(), std::filesystem::file_size(env.storePath()) / 2);
}

void folderInstead(const ksntest::TestEnvironment& env) {
  std::filesystem::remove(env.storePath());
  std::filesystem::create_directories(env.storePath());
}

// The table's root page: everything below it is out of reach.
void damageRootPage(const ksntest::TestEnvironment& env) { storetest::damagePage(env.storePath(), 2); }

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenStoreFileTest,
    ::testing::Values(BrokenFile{"Garbage", writeGarbage, "the file is not a database"},
                      BrokenFile{"Truncated", truncateToHalf, "the file is damaged"},
                      BrokenFile{"Folder", folderInstead, "a folder stands where the file belongs"},
                      BrokenFile{"DamagedRoot", damageRootPage, "the file is damaged"}),
    [](const ::testing::TestParamInfo<BrokenFile>& info) { return info.param.name; });

// One damaged page among many: a walk over the entries must not end early
// as if the entries behind the damage did not exist.
TEST_F(StoreFailureTest, OneDamagedPageIsNeverAShorterList) {
  constexpr uint32_t kEntries = 40;
  inOwnThread([&] {
    for (uint32_t i = 1; i <= kEntries; ++i) {
      const std::string text = "entry " + std::to_string(i) + std::string(60, '.');
      const uint32_t handle = create(text.c_str(), text.c_str(), text.c_str());
      ksnUP_FreeEntryHandle(handle);
      opened_.erase(handle);
    }
  });
  storetest::damagePage(env_.storePath(), 5);

  uint32_t listed = 0, failed = 0;
  for (uint32_t position = 1; position <= kEntries; ++position) {
    uint32_t handle = 0;
    const uint32_t code = ksnUP_GetEntryHandle(position, &handle);
    ASSERT_TRUE(code == UPRC_OK || code == UPRC_STORE_UNAVAILABLE) << position << ": " << code;
    if (code == UPRC_OK) {
      ++listed;
      ksnUP_FreeEntryHandle(handle);
    } else {
      ++failed;
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(listed, kEntries);
  // Once damage was reported, the quick check keeps the store closed.
  uint32_t handle = 0;
  EXPECT_EQ(ksnUP_GetEntryHandle(1, &handle), UPRC_STORE_UNAVAILABLE);
  expectLogged("the quick check found");
}

// Writes to a store on a file system mounted read-only fail; once it is
// writable again the next call writes. When another program keeps the store
// open, its journal files exist and this program's connection opens them
// read-only; that connection must not keep failing every later write. When
// nobody has it open, the shared-memory index cannot be made on the
// read-only mount, so readers fail too.
TEST_F(StoreFailureTest, ReadOnlyMountFailsWritesUntilItIsWritableAgain) {
  for (bool keptOpenElsewhere : {false, true}) {
    SCOPED_TRACE(keptOpenElsewhere ? "another program has the store open" : "the store is closed");
    const uint32_t first = seedFirstEntry();
    std::optional<storetest::DirectStore> other;
    if (keptOpenElsewhere) {
      other.emplace(env_.storePath());
      EXPECT_EQ(other->value("UPDT.1.Description"), "first");
    }
    inOwnThread([&] {  // a connection opened while the mount is read-only
      auto mount = storetest::ScopedMount::readOnlyBind(env_.configFolder());
      expectCalls(writingCalls(), first, UPRC_STORE_UNAVAILABLE);
      expectCalls(readingCalls(), first, keptOpenElsewhere ? UPRC_OK : UPRC_STORE_UNAVAILABLE);
      expectLogged("read-only file system");
      mount.writable();
      EXPECT_EQ(ksnUP_SetDescription(first, "written after"), UPRC_OK);
      EXPECT_EQ(text(ksnUP_GetDescription, first), "written after");
      EXPECT_EQ(ksnUP_DeleteEntry(first), UPRC_OK);
      opened_.erase(first);
    });
  }
}

// A file the process may not write, whatever its permission bits say (the
// tests run as root, whom only the immutable attribute stops).
TEST_F(StoreFailureTest, ImmutableStoreFileFailsWritesUntilItCanBeWritten) {
  const uint32_t first = seedFirstEntry();
  struct Immutable {
    explicit Immutable(std::string p) : path(std::move(p)) {
      set = std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable() { lift(); }
    void lift() {
      if (set) std::system(("chattr -i '" + path + "'").c_str());
      set = false;
    }
    std::string path;
    bool set = false;
  } immutable(env_.storePath());
  if (!immutable.set) GTEST_SKIP() << "the file system has no immutable attribute";
  expectCalls(writingCalls(), first, UPRC_STORE_UNAVAILABLE);
  expectLogged("the file cannot be written");
  immutable.lift();
  EXPECT_EQ(ksnUP_SetDescription(first, "written after"), UPRC_OK);
  EXPECT_EQ(text(ksnUP_GetDescription, first), "written after");
}

// A full disk: the write of the commit fails, the call rolls back, and
// once there is room the store takes writes again.
TEST_F(StoreFailureTest, FullDiskFailsTheCallUntilThereIsRoom) {
  std::filesystem::create_directories(env_.configFolder());
  auto mount = storetest::ScopedMount::tmpfs(env_.configFolder(), "512k");
  const uint32_t first = create("first", "C:\\src", "C:\\dst");
  ASSERT_EQ(ksnUP_AddPackageFile(first, "one.lst"), UPRC_OK);
  const std::vector<std::string> before = dump();
  {
    storetest::DiskFiller filler(env_.configFolder());
    uint32_t handle = 777;
    std::vector<uint32_t> codes;
    // Space freed inside the file by earlier commits may take a few small
    // writes; a creation of a whole entry needs new pages at the latest.
    for (int i = 0; i < 3; ++i)
      codes.push_back(ksnUP_CreateUpdateEntry("new", "C:\\a", "C:\\b", &handle));
    EXPECT_EQ(codes, std::vector<uint32_t>(3, UPRC_STORE_UNAVAILABLE));
    EXPECT_EQ(handle, 777u);
    expectLogged("disk full");
  }
  EXPECT_EQ(dump(), before);
  const uint32_t second = create("second", "C:\\a", "C:\\b");
  EXPECT_EQ(entryNumberOf(second), 2);
  expectFirstEntryIntact(first);
}

// Write errors that root cannot make with permission bits, injected through
// SQLite's own system call table: an I/O error, a full disk, and short
// writes that end in one.
TEST_F(StoreFailureTest, FailingWritesFailTheCallAndLeaveTheStoreAsItWas) {
  const struct {
    const char* name;
    int error;
    const char* cause;
  } cases[] = {
      {"I/O error", EIO, "input/output error"},
      {"no space", ENOSPC, "disk full"},
      {"short writes", 0, "disk full"},
  };
  const uint32_t first = create("first", "C:\\src", "C:\\dst");
  ASSERT_EQ(ksnUP_AddPackageFile(first, "one.lst"), UPRC_OK);
  const std::vector<std::string> before = dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      storetest::FailingWrites failing(c.error);
      uint32_t handle = 777;
      EXPECT_EQ(ksnUP_CreateUpdateEntry("new", "C:\\a", "C:\\b", &handle), UPRC_STORE_UNAVAILABLE);
      EXPECT_EQ(handle, 777u);
      EXPECT_EQ(ksnUP_SetDescription(first, "changed"), UPRC_STORE_UNAVAILABLE);
      EXPECT_EQ(ksnUP_DeleteEntry(first), UPRC_STORE_UNAVAILABLE);
    }
    expectLogged(c.cause);
    EXPECT_EQ(dump(), before);
    expectFirstEntryIntact(first);
  }
  EXPECT_EQ(ksnUP_SetDescription(first, "changed"), UPRC_OK);
  EXPECT_EQ(text(ksnUP_GetDescription, first), "changed");
}

}  // namespace
}  // namespace ksnup::test
