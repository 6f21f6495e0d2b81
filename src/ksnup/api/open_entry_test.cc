// Handles that outlived their entry: every call on a handle whose entry was
// deleted, or deleted and created again under the same number, gives 6 and
// changes nothing, while the entry now under that number stays as it is.
// Entries stored before identities existed keep working until they go.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ksnup/api/api_test_support.h"
#include "ksnup/entry/identity.h"

namespace ksnup::test {
namespace {

constexpr uint32_t kFill = 0xA5A5A5A5u;

struct HandleCall {
  const char* name;
  std::function<uint32_t(uint32_t handle)> call;
};

class OpenEntryTest : public ApiTest {
 protected:
  // Every framed call that takes a handle, with valid other arguments.
  std::vector<HandleCall> callsOnAHandle() {
    return {
        {"GetDescription", [this](uint32_t h) { return get(ksnUP_GetDescription, h); }},
        {"GetSourcePath", [this](uint32_t h) { return get(ksnUP_GetSourcePath, h); }},
        {"GetTargetPath", [this](uint32_t h) { return get(ksnUP_GetTargetPath, h); }},
        {"GetCallbackDLL", [this](uint32_t h) { return get(ksnUP_GetCallbackDLL, h); }},
        {"SetDescription", [](uint32_t h) { return ksnUP_SetDescription(h, "stale"); }},
        {"SetSourcePath", [](uint32_t h) { return ksnUP_SetSourcePath(h, "stale"); }},
        {"SetTargetPath", [](uint32_t h) { return ksnUP_SetTargetPath(h, "stale"); }},
        {"SetCallbackDLL", [](uint32_t h) { return ksnUP_SetCallbackDLL(h, "stale"); }},
        {"GetEntryAttributes",
         [this](uint32_t h) { return ksnUP_GetEntryAttributes(h, &attributes_); }},
        {"SetEntryAttributes", [](uint32_t h) { return ksnUP_SetEntryAttributes(h, 0x10); }},
        {"AddPackageFile", [](uint32_t h) { return ksnUP_AddPackageFile(h, "stale.pkg"); }},
        {"RemovePackageFile", [](uint32_t h) { return ksnUP_RemovePackageFile(h, "new.pkg"); }},
        {"DeleteEntry", [](uint32_t h) { return ksnUP_DeleteEntry(h); }},
    };
  }

  uint32_t get(TextGetter getter, uint32_t handle) {
    return getter(handle, buffer_, sizeof buffer_, &required_);
  }
  void resetOutputs() {
    std::memset(buffer_, '#', sizeof buffer_);
    required_ = kFill;
    attributes_ = kFill;
  }
  bool outputsUntouched() const {
    for (char c : buffer_)
      if (c != '#') return false;
    return required_ == kFill && attributes_ == kFill;
  }

  // Each call on `handle` gives 6 and leaves store and outputs alone.
  void expectStale(uint32_t handle) {
    for (const HandleCall& c : callsOnAHandle()) {
      SCOPED_TRACE(c.name);
      resetOutputs();
      const std::vector<std::string> store = dump();
      EXPECT_EQ(c.call(handle), UPRC_INVALID_HANDLE);
      EXPECT_EQ(dump(), store);
      EXPECT_TRUE(outputsUntouched());
    }
  }

  static std::string identityOf(int32_t number) {
    return readIdentity(PiUpKeyword(0), number).text;
  }

  char buffer_[32] = {};
  uint32_t required_ = kFill;
  uint32_t attributes_ = kFill;
};

TEST_F(OpenEntryTest, AHandleOnANumberDeletedAndCreatedAgainIsStale) {
  const uint32_t creator = create("old", "S:\\old", "C:\\old");
  const uint32_t stale = openAt(1);
  const std::string oldIdentity = identityOf(1);
  EXPECT_EQ(oldIdentity.size(), 32u) << oldIdentity;
  EXPECT_EQ(oldIdentity.find_first_not_of("0123456789abcdef"), std::string::npos) << oldIdentity;

  // Someone else deletes number 1 and creates a new entry, which takes it again.
  ASSERT_EQ(ksnUP_DeleteEntry(creator), UPRC_OK);
  const uint32_t fresh = create("new", "S:\\new", "C:\\new");
  ASSERT_EQ(entryNumberOf(fresh), 1);
  ASSERT_EQ(ksnUP_AddPackageFile(fresh, "new.pkg"), UPRC_OK);
  EXPECT_NE(identityOf(1), oldIdentity);

  expectStale(stale);
  EXPECT_EQ(text(ksnUP_GetDescription, fresh), "new");
  EXPECT_EQ(packageFiles(1), std::vector<std::string>{"new.pkg"});
  // A stale handle still closes, once.
  EXPECT_EQ(ksnUP_FreeEntryHandle(stale), UPRC_OK);
  EXPECT_EQ(ksnUP_FreeEntryHandle(stale), UPRC_INVALID_HANDLE);
}

TEST_F(OpenEntryTest, AHandleOnADeletedEntryIsStaleAndTheFreeNumberStaysFree) {
  create("first", "s1", "t1");
  const uint32_t deleter = create("second", "s2", "t2");
  const uint32_t other = openAt(2);
  ASSERT_EQ(ksnUP_DeleteEntry(deleter), UPRC_OK);
  EXPECT_EQ(identityOf(2), "");
  expectStale(other);
  EXPECT_EQ(PiUpKeyword(0).readStatus(2).text, "KSN_AVAILABLE");
}

// An entry written before identities existed has no identity key: its
// handles work as they always did, until its number is deleted or taken by
// a new entry.
TEST_F(OpenEntryTest, AnEntryWithoutIdentityWorksUntilItIsDeleted) {
  seedEntry(1, "KSN_IN_USE", "S:\\legacy", "C:\\legacy");
  const uint32_t legacy = openAt(1);
  const uint32_t second = openAt(1);
  ASSERT_EQ(identityOf(1), "KSN_NOT_FOUND");
  EXPECT_EQ(ksnUP_SetDescription(legacy, "still mine"), UPRC_OK);
  EXPECT_EQ(text(ksnUP_GetDescription, second), "still mine");
  EXPECT_EQ(identityOf(1), "KSN_NOT_FOUND") << "using an entry gives it no identity";

  ASSERT_EQ(ksnUP_DeleteEntry(second), UPRC_OK);
  expectStale(legacy);
  const uint32_t fresh = create("new", "s", "t");
  EXPECT_EQ(entryNumberOf(fresh), 1);
  expectStale(legacy);
  EXPECT_EQ(text(ksnUP_GetDescription, fresh), "new");
}

}  // namespace
}  // namespace ksnup::test
