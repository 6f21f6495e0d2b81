// Every function of the C interface with every kind of bad argument: each
// returns the code of its first failing check and leaves the store file, the
// entry table and every output exactly as they were.
//
// One table holds the cases; each is run against a dump of the store taken
// with a connection of the test's own, a snapshot of the entry table, and
// outputs filled with a pattern the library never writes.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ksnup/api/api_test_support.h"

namespace ksnup::test {
namespace {

// Each case is a closure over one call, built by cases() after SetUp has made the entries and run
// in order by a single test on one shared fixture. Before each call the outputs are refilled and
// the store and entry table recorded, so a change is reported under the case that made it. Many
// cases carry two faults at once, and the expected code then fixes which check comes first: the
// handle, then null pointers, then text lengths, then index or start ranges. A second test makes
// three failing calls with tracing on and compares their entry and exit records.
constexpr uint32_t kFill = 0xA5A5A5A5u;

// The closures copy handles and text pointers but reach the output members through this, so a
// BadCall must not outlive the fixture that built it.
struct BadCall {
  std::string name;
  std::function<uint32_t()> call;
  uint32_t code;
};

struct Getter {
  const char* name;
  TextGetter get;
};
struct Setter {
  const char* name;
  TextSetter set;
};
const Getter kGetters[] = {{"GetDescription", ksnUP_GetDescription},
                           {"GetSourcePath", ksnUP_GetSourcePath},
                           {"GetTargetPath", ksnUP_GetTargetPath},
                           {"GetCallbackDLL", ksnUP_GetCallbackDLL}};
// AddPackageFile and RemovePackageFile are here because they share the TextSetter signature, which
// holds them to the same order of checks as the real setters.
const Setter kSetters[] = {
    {"SetDescription", ksnUP_SetDescription}, {"SetSourcePath", ksnUP_SetSourcePath},
    {"SetTargetPath", ksnUP_SetTargetPath},   {"SetCallbackDLL", ksnUP_SetCallbackDLL},
    {"AddPackageFile", ksnUP_AddPackageFile}, {"RemovePackageFile", ksnUP_RemovePackageFile}};

// Two entries in the store (numbers 1 and 2, "S:\a" to "C:\a" and "S:\b" to
// "C:\b"), number 1 open under `open_` with one package file, and the handle
// of number 2 already closed.
class BadInput : public ApiTest {
 protected:
  // A failed assertion here makes the test framework skip the test body, so no case runs against a
  // half-built fixture. create() also remembers freed_, so the fixture's destructor frees that
  // handle a second time.
  void SetUp() override {
    open_ = create("one", "S:\\a", "C:\\a");
    freed_ = create("two", "S:\\b", "C:\\b");
    ASSERT_EQ(ksnUP_AddPackageFile(open_, "a.pkg"), UPRC_OK);
    ASSERT_EQ(ksnUP_FreeEntryHandle(freed_), UPRC_OK);
  }

  // Must run before each case, or a stray write by one call would also fail the cases after it.
  void resetOutputs() {
    handleOut_ = kFill;
    required_ = kFill;
    attributes_ = kFill;
    std::memset(buffer_, '#', sizeof buffer_);
  }
  // Compares all 16 bytes rather than a string, so a lone terminator written at the front counts
  // as a change. Setting an output to 0 on failure counts as one too.
  bool outputsUntouched() const {
    for (char c : buffer_)
      if (c != '#') return false;
    return handleOut_ == kFill && required_ == kFill && attributes_ == kFill;
  }

  // The slot count is the first number past the slots that entryTableSnapshot() walks. It is read
  // when cases() runs, so it stays out of range only while no case adds a slot.
  std::vector<std::pair<std::string, uint32_t>> badHandles() const {
    return {{"handle 0", 0},
            {"freed handle", freed_},
            {"handle at the slot count", entryTable().slotCount()},
            {"largest handle", 0xFFFFFFFFu}};
  }

  // A name with "before" marks a case with two faults whose code must come from the first check.
  // Creating with a null target and a long source expects UPRC_INVALID_POINTER, so every pointer
  // is tested before any length.
  std::vector<BadCall> cases() {
    const char* tooLong = tooLong_.c_str();
    std::vector<BadCall> all = {
        {"create, null handle",
         [] { return ksnUP_CreateUpdateEntry("d", "s", "t", nullptr); },
         UPRC_INVALID_POINTER},
        {"create, null description",
         [=, this] { return ksnUP_CreateUpdateEntry(nullptr, "s", "t", &handleOut_); },
         UPRC_INVALID_POINTER},
        {"create, null source",
         [=, this] { return ksnUP_CreateUpdateEntry("d", nullptr, "t", &handleOut_); },
         UPRC_INVALID_POINTER},
        {"create, null target",
         [=, this] { return ksnUP_CreateUpdateEntry("d", "s", nullptr, &handleOut_); },
         UPRC_INVALID_POINTER},
        {"create, null target before a long source",
         [=, this] { return ksnUP_CreateUpdateEntry("d", tooLong, nullptr, &handleOut_); },
         UPRC_INVALID_POINTER},
        {"create, long description",
         [=, this] { return ksnUP_CreateUpdateEntry(tooLong, "s", "t", &handleOut_); },
         UPRC_STRING_TOO_LONG},
        {"create, long source",
         [=, this] { return ksnUP_CreateUpdateEntry("d", tooLong, "t", &handleOut_); },
         UPRC_STRING_TOO_LONG},
        {"create, long target",
         [=, this] { return ksnUP_CreateUpdateEntry("d", "s", tooLong, &handleOut_); },
         UPRC_STRING_TOO_LONG},

        {"open, null handle", [] { return ksnUP_GetEntryHandle(1, nullptr); },
         UPRC_INVALID_POINTER},
        {"open, null handle before index 0", [] { return ksnUP_GetEntryHandle(0, nullptr); },
         UPRC_INVALID_POINTER},
        {"open, index 0", [this] { return ksnUP_GetEntryHandle(0, &handleOut_); },
         UPRC_INVALID_ENTRY_INDEX},
        {"open, index 100", [this] { return ksnUP_GetEntryHandle(100, &handleOut_); },
         UPRC_INVALID_ENTRY_INDEX},
        {"open, largest index", [this] { return ksnUP_GetEntryHandle(0xFFFFFFFFu, &handleOut_); },
         UPRC_INVALID_ENTRY_INDEX},
        {"open, index past the entries", [this] { return ksnUP_GetEntryHandle(3, &handleOut_); },
         UPRC_ENTRY_NOT_FOUND},
    };

    // The start numbers live in the fixture, so they outlive the table.
    auto find = [this](const char* source, const char* target, const uint32_t* start,
                       bool withHandle) {
      // Copies the four parameters, which are gone by the time the case runs. Capturing them by
      // reference would leave the closure with dangling references.
      return [=, this] {
        return ksnUP_FindEntry(source, target, start, withHandle ? &handleOut_ : nullptr);
      };
    };
    // The double faults fix the order as pointers, lengths, then the start number. The last case
    // differs from the stored source only in the case of one letter, so matching must be
    // case-sensitive.
    const std::vector<BadCall> finds = {
        {"find, null source", find(nullptr, "C:\\a", &startOne_, true), UPRC_INVALID_POINTER},
        {"find, null target", find("S:\\a", nullptr, &startOne_, true), UPRC_INVALID_POINTER},
        {"find, null start", find("S:\\a", "C:\\a", nullptr, true), UPRC_INVALID_POINTER},
        {"find, null handle", find("S:\\a", "C:\\a", &startOne_, false), UPRC_INVALID_POINTER},
        {"find, null handle before start 0", find("S:\\a", "C:\\a", &startZero_, false),
         UPRC_INVALID_POINTER},
        {"find, long source", find(tooLong, "C:\\a", &startOne_, true), UPRC_STRING_TOO_LONG},
        {"find, long target", find("S:\\a", tooLong, &startOne_, true), UPRC_STRING_TOO_LONG},
        {"find, long source before start 0", find(tooLong, "C:\\a", &startZero_, true),
         UPRC_STRING_TOO_LONG},
        {"find, start 0", find("S:\\a", "C:\\a", &startZero_, true), UPRC_INVALID_SEARCH_START},
        {"find, start 100", find("S:\\a", "C:\\a", &startHundred_, true),
         UPRC_INVALID_SEARCH_START},
        {"find, no match", find("S:\\A", "C:\\a", &startOne_, true), UPRC_ENTRY_NOT_FOUND},
    };
    all.insert(all.end(), finds.begin(), finds.end());

    for (const auto& [what, bad] : badHandles()) {
      // A plain copy for the closures to capture, so each keeps its number after the temporary
      // vector from badHandles() is gone.
      const uint32_t h = bad;
      // With the freed handle this is a double free, which must be refused like a number that was
      // never given out.
      all.push_back(
          {"free, " + what, [h] { return ksnUP_FreeEntryHandle(h); }, UPRC_INVALID_HANDLE});
      all.push_back({"delete, " + what, [h] { return ksnUP_DeleteEntry(h); }, UPRC_INVALID_HANDLE});
      for (const Getter& g : kGetters) {
        all.push_back({std::string(g.name) + ", " + what,
                       [=, this] { return g.get(h, buffer_, sizeof buffer_, &required_); },
                       UPRC_INVALID_HANDLE});
        // The handle has to be judged before the buffer, so the null pointer never shows in the
        // code.
        all.push_back({std::string(g.name) + ", " + what + " before a null buffer",
                       [=, this] { return g.get(h, nullptr, sizeof buffer_, &required_); },
                       UPRC_INVALID_HANDLE});
      }
      for (const Setter& s : kSetters) {
        // Here s is a reference, but capturing by value copies the whole Setter, so the closure
        // does not depend on the loop variable.
        all.push_back({std::string(s.name) + ", " + what, [=] { return s.set(h, "v"); },
                       UPRC_INVALID_HANDLE});
        all.push_back({std::string(s.name) + ", " + what + " before a null text",
                       [=] { return s.set(h, nullptr); }, UPRC_INVALID_HANDLE});
        all.push_back({std::string(s.name) + ", " + what + " before a long text",
                       [=] { return s.set(h, tooLong); }, UPRC_INVALID_HANDLE});
      }
      all.push_back({"GetEntryAttributes, " + what,
                     [=, this] { return ksnUP_GetEntryAttributes(h, &attributes_); },
                     UPRC_INVALID_HANDLE});
      all.push_back({"GetEntryAttributes, " + what + " before a null pointer",
                     [=] { return ksnUP_GetEntryAttributes(h, nullptr); }, UPRC_INVALID_HANDLE});
      all.push_back({"SetEntryAttributes, " + what, [=] { return ksnUP_SetEntryAttributes(h, 0); },
                     UPRC_INVALID_HANDLE});
      all.push_back({"GetPackageFile, " + what,
                     [=, this] { return ksnUP_GetPackageFile(h, 1, buffer_, sizeof buffer_, &required_); },
                     UPRC_INVALID_HANDLE});
      // Three faults in one call: handle, buffer and index. The handle's code wins here, and the
      // same call on the open handle further down puts the buffer ahead of the index.
      all.push_back({"GetPackageFile, " + what + " before a null buffer and index 0",
                     [=, this] { return ksnUP_GetPackageFile(h, 0, nullptr, 0, &required_); },
                     UPRC_INVALID_HANDLE});
      // handleOut_ serves as the output for the entry number here, so outputsUntouched() covers
      // this function as well.
      all.push_back({"GetEntryNumber, " + what,
                     [=, this] { return ksnUP_GetEntryNumber(h, &handleOut_); }, UPRC_INVALID_HANDLE});
      all.push_back({"GetEntryNumber, " + what + " before a null pointer",
                     [=] { return ksnUP_GetEntryNumber(h, nullptr); }, UPRC_INVALID_HANDLE});
    }

    // From here on the handle is good, so each code must come from another argument.
    const uint32_t h = open_;
    for (const Getter& g : kGetters) {
      all.push_back({std::string(g.name) + ", null buffer",
                     [=, this] { return g.get(h, nullptr, sizeof buffer_, &required_); },
                     UPRC_INVALID_POINTER});
      // A caller asking only for the required length must still pass a real buffer, although
      // copyOut() would write nothing at length 0.
      all.push_back({std::string(g.name) + ", null buffer of length 0",
                     [=, this] { return g.get(h, nullptr, 0, &required_); }, UPRC_INVALID_POINTER});
      // The buffer is usable here, so it also shows that the pointers are checked before any text
      // is copied.
      all.push_back({std::string(g.name) + ", null required length",
                     [=, this] { return g.get(h, buffer_, sizeof buffer_, nullptr); },
                     UPRC_INVALID_POINTER});
    }
    for (const Setter& s : kSetters) {
      all.push_back({std::string(s.name) + ", null text", [=] { return s.set(h, nullptr); },
                     UPRC_INVALID_POINTER});
      // For RemovePackageFile this also shows that the length is checked before the list is
      // searched, since the long name is not in the list either.
      all.push_back({std::string(s.name) + ", text of 257", [=] { return s.set(h, tooLong); },
                     UPRC_STRING_TOO_LONG});
    }
    all.push_back({"GetEntryAttributes, null pointer",
                   [=] { return ksnUP_GetEntryAttributes(h, nullptr); }, UPRC_INVALID_POINTER});
    // The list holds "a.pkg", so names must be compared with case.
    all.push_back({"RemovePackageFile, name not in the list",
                   [=] { return ksnUP_RemovePackageFile(h, "A.pkg"); }, UPRC_PACKAGE_NOT_FOUND});
    all.push_back({"GetPackageFile, null buffer",
                   [=, this] { return ksnUP_GetPackageFile(h, 1, nullptr, sizeof buffer_, &required_); },
                   UPRC_INVALID_POINTER});
    all.push_back({"GetPackageFile, null required length",
                   [=, this] { return ksnUP_GetPackageFile(h, 1, buffer_, sizeof buffer_, nullptr); },
                   UPRC_INVALID_POINTER});
    all.push_back({"GetPackageFile, null buffer before index 0",
                   [=, this] { return ksnUP_GetPackageFile(h, 0, nullptr, 0, &required_); },
                   UPRC_INVALID_POINTER});
    // Only index 1 is filled. Index 0, the one just past the end and the far ones all give the
    // same code, unlike ksnUP_GetEntryHandle, which tells a bad index from a missing entry.
    for (uint32_t index : {0u, 2u, 99u, 100u, 0xFFFFFFFFu})
      all.push_back({"GetPackageFile, index " + std::to_string(index),
                     [=, this] { return ksnUP_GetPackageFile(h, index, buffer_, sizeof buffer_, &required_); },
                     UPRC_PACKAGE_NOT_FOUND});
    all.push_back({"GetEntryNumber, null pointer", [=] { return ksnUP_GetEntryNumber(h, nullptr); },
                   UPRC_INVALID_POINTER});
    return all;
  }

  uint32_t open_ = 0;
  uint32_t freed_ = 0;
  // The cases keep a pointer into this string, so it is a const member and not a local of cases().
  const std::string tooLong_ = std::string(257, 'x');
  const uint32_t startOne_ = 1, startZero_ = 0, startHundred_ = 100;
  uint32_t handleOut_ = kFill;
  uint32_t required_ = kFill;
  uint32_t attributes_ = kFill;
  // Large enough for "one" and its terminator, so a getter case cannot fail for lack of room.
  char buffer_[16] = {};
};

TEST_F(BadInput, EachCaseGivesItsCodeAndChangesNothing) {
  for (const BadCall& c : cases()) {
    SCOPED_TRACE(c.name);
    resetOutputs();
    const std::vector<std::string> store = dump();
    // Holds raw object addresses, so the later comparison notices a slot that was emptied, filled
    // or added.
    const std::vector<PiUpEntry*> table = entryTableSnapshot();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(dump(), store);
    EXPECT_EQ(entryTableSnapshot(), table);
    EXPECT_TRUE(outputsUntouched());
  }
  // The open entry survived all of it.
  EXPECT_EQ(text(ksnUP_GetDescription, open_), "one");
  // The setter cases on the open handle include adding and removing packages, so the list is read
  // back past the C interface.
  EXPECT_EQ(packageFiles(1), std::vector<std::string>{"a.pkg"});
}

TEST_F(BadInput, FailedCallsTraceTheirCode) {
  // Switched on after SetUp, so the calls made there leave no records.
  traceOn();
  EXPECT_EQ(ksnUP_GetEntryHandle(0, nullptr), UPRC_INVALID_POINTER);
  // The null text is a second fault; the traced "6" is the handle's code.
  EXPECT_EQ(ksnUP_SetDescription(0, nullptr), UPRC_INVALID_HANDLE);
  EXPECT_EQ(ksnUP_CreateUpdateEntry(tooLong_.c_str(), "s", "t", &handleOut_), UPRC_STRING_TOO_LONG);
  EXPECT_EQ(readTrace(tracePath()),
            (std::vector<TraceRecord>{entryRecord(5), exitRecord(5, "4014"), entryRecord(9),
                                      exitRecord(9, "6"), entryRecord(4), exitRecord(4, "6006")}));
}

}  // namespace
}  // namespace ksnup::test
