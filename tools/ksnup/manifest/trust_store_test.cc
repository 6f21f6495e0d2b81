// The trust store: adding is private and idempotent, a malformed key is
// refused, keys are listed and removed by id, and a folder others can
// change is trusted for nothing.
#include "tools/ksnup/manifest/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tools/ksnup/manifest/file_access.h"
#include "tools/ksnup/manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::makeKey;
using testing::problemOf;

// Runs a TrustStore against a temporary configuration folder, while two key pairs are made in a
// separate folder, so what the store writes never mixes with what it is given. Tests change the
// store's folder directly as well, by copying files in or changing its mode, and then check what
// the store makes of it. The helper ids() records a failed listing as a test failure and returns
// an empty list, so it needs no check by its callers.
class TrustStoreTest : public ::testing::Test {
 protected:
  TrustStoreTest()
      : store(env.configFolder()), a(makeKey(keys.path(), "a")), b(makeKey(keys.path(), "b")) {}
  std::vector<std::string> ids() {
    Result<TrustStore::Listing> listing = store.list();
    EXPECT_TRUE(listing.ok());
    std::vector<std::string> out;
    if (listing.ok())
      for (const TrustedKey& key : listing->keys) out.push_back(key.id);
    return out;
  }

  // Members are built in this order, whatever the constructor lists: env has to come before store,
  // which takes its folder, and keys before a and b, which are made inside it.
  ksntest::TestEnvironment env;
  ksntest::TempFolder keys;
  TrustStore store;
  testing::TestKey a, b;
};

TEST_F(TrustStoreTest, AddsKeysPrivatelyOnceEach) {
  EXPECT_EQ(store.folder(), env.configFolder() + "/trusted-keys");
  EXPECT_TRUE(ids().empty());  // no folder yet: nothing trusted

  Result<TrustStore::Added> added = store.add(a.publicPath);
  ASSERT_TRUE(added.ok()) << added.failure().message();
  EXPECT_FALSE(added->wasTrusted);
  EXPECT_EQ(added->key.id, a.id);
  EXPECT_EQ(added->key.file, store.folder() + "/" + a.id + ".pub");
  EXPECT_EQ(fileMode(store.folder()), 0700);
  EXPECT_EQ(fileMode(added->key.file), 0600);
  // The store writes text rebuilt from the parsed key, not a copy of the file, so this shows that
  // the two come out byte for byte the same.
  EXPECT_EQ(ksntest::readFile(added->key.file), ksntest::readFile(a.publicPath));

  Result<TrustStore::Added> again = store.add(a.publicPath);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->wasTrusted);
  ASSERT_TRUE(store.add(b.publicPath).ok());
  std::vector<std::string> expected{a.id, b.id};
  // The listing is ordered by id, and an id comes from the key's contents, so a need not come
  // before b.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(), expected);
}

TEST_F(TrustStoreTest, RefusesAFileThatHoldsNoKeyAndWritesNothing) {
  std::string bad = keys.path() + "/bad.pub";
  // The file can be read but its contents are wrong, which separates kKeyMalformed from the
  // kUnreadable of the missing file below.
  ksntest::writeFile(bad, ksntest::readFile(a.secretPath) + "extra\n");
  Result<TrustStore::Added> added = store.add(bad);
  EXPECT_EQ(problemOf(added), problemName(Problem::kKeyMalformed));
  EXPECT_EQ(added.failure().file, bad);
  EXPECT_EQ(problemOf(store.add(keys.path() + "/missing.pub")), problemName(Problem::kUnreadable));
  // add reads the key file before it creates the folder, so neither refusal leaves one behind.
  EXPECT_FALSE(std::filesystem::exists(store.folder()));
}

TEST_F(TrustStoreTest, RemovesByIdAndKnowsKeysByTheirContents) {
  ASSERT_TRUE(store.add(a.publicPath).ok());
  // A key file copied in by hand under a name of its own counts too, and a
  // broken one is shown as unusable.
  std::filesystem::copy_file(b.publicPath, store.folder() + "/colleague.pub");
  ksntest::writeFile(store.folder() + "/broken.pub", "not a key\n");
  // Without the ending .pub a file is passed over and appears in neither list.
  ksntest::writeFile(store.folder() + "/notes.txt", "ignored\n");
  Result<TrustStore::Listing> listing = store.list();
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->keys.size(), 2u);
  ASSERT_EQ(listing->unusable.size(), 1u);
  EXPECT_EQ(listing->unusable[0].file, store.folder() + "/broken.pub");

  ASSERT_TRUE(store.remove(b.id).ok());
  // The file was found by the id of its contents, although its name does not hold that id.
  EXPECT_FALSE(std::filesystem::exists(store.folder() + "/colleague.pub"));
  EXPECT_EQ(ids(), std::vector<std::string>{a.id});
  // The second removal finds no file left, which is a failure and not a silent success.
  Status unknown = store.remove(b.id);
  EXPECT_EQ(problemOf(unknown), problemName(Problem::kKeyNotTrusted));
  EXPECT_NE(unknown.failure().detail.find(b.id), std::string::npos);
  ASSERT_TRUE(store.remove(a.id).ok());
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrustStoreTest, AFolderOthersCanChangeIsTrustedForNothing) {
  ASSERT_TRUE(store.add(a.publicPath).ok());
  // 0770 lets the group write, 0757 lets everyone else write, and 0777 both.
  for (mode_t mode : {0770, 0757, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(store.folder().c_str(), mode), 0);
    EXPECT_EQ(problemOf(store.list()), problemName(Problem::kTrustStoreUnsafe));
    EXPECT_EQ(problemOf(store.add(b.publicPath)), problemName(Problem::kTrustStoreUnsafe));
  }
  ASSERT_EQ(::chmod(store.folder().c_str(), 0750), 0);  // readable by the group is no danger
  // Only a is listed, so the refused adds stored nothing, and a counts again once the mode is
  // acceptable.
  EXPECT_EQ(ids(), std::vector<std::string>{a.id});
}

}  // namespace
}  // namespace ksnmanifest
