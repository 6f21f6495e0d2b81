// The record of placed files: every name survives the text, a record that is
// torn or malformed is no record, one of another target or another entry's
// identity counts as none (a first-version record is matched by target), and
// promoting and restoring follow an update and its rollback, also when done
// twice after a crash.
#include "update/placed_files.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

// A file measured by a signed update's BLAKE2b-256 and one by XXH3-128.
update::PlacedFiles sampleFiles() {
  // One file of each hash kind, so the text holds a line with 64 digits and one with 32.
  update::PlacedDigest a{7, update::HashKind::Blake2b, {}};
  a.hash.fill(0xab);
  update::PlacedDigest b{0, update::HashKind::Xxh3, {}};
  // Byte 15 is the last one an XXH3-128 text carries, so losing the end of the hash would show.
  b.hash[15] = 1;
  // The second name holds the line feed and the tab that split the text, and a "%25" that must
  // come back as those three characters and not as a percent sign.
  return {{"app.dll", a}, {"sub/line\nbreak\t%25.txt", b}};
}

TEST(PlacedFiles, EveryFieldSurvivesTheText) {
  // Identity and target hold a tab each, since they are fields of the header line and need the
  // same escaping as names.
  const std::string text = update::encodePlacedFiles("id\t%", "C:\\Kestrin\\Help\t2", sampleFiles());
  std::string target;
  std::optional<std::string> identity;
  update::PlacedFiles files;
  ASSERT_TRUE(update::decodePlacedFiles(text, &identity, &target, &files)) << text;
  EXPECT_EQ(target, "C:\\Kestrin\\Help\t2");
  EXPECT_EQ(identity, "id\t%");
  EXPECT_EQ(files, sampleFiles());
}

TEST(PlacedFiles, AMalformedOrTornRecordIsRefused) {
  const std::string good = update::encodePlacedFiles("id", "C:\\t", sampleFiles());
  // The cases cut this to length: substr(32) leaves 32 digits, which only a third-version record
  // may hold, substr(16) leaves 48 and substr(1) leaves 63, which fit neither kind.
  const std::string hash(64, 'a');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another header", "ksnup-placed 4\tC:\\t\tid\n"},
      {"a short hash in a second-version record", "ksnup-placed 2\tC:\\t\tid\n" + hash.substr(32) + "\t1\ta\n"},
      {"a hash of neither length", "ksnup-placed 3\tC:\\t\tid\n" + hash.substr(16) + "\t1\ta\n"},
      {"no identity in a second-version header", "ksnup-placed 2\tC:\\t\n"},
      {"a torn last line", good.substr(0, good.size() - 1)},
      {"a short hash", "ksnup-placed 1\tC:\\t\n" + hash.substr(1) + "\t1\ta\n"},
      {"an upper-case hash", "ksnup-placed 1\tC:\\t\n" + std::string(64, 'A') + "\t1\ta\n"},
      {"a signed size", "ksnup-placed 1\tC:\\t\n" + hash + "\t-1\ta\n"},
      {"a size too large", "ksnup-placed 1\tC:\\t\n" + hash + "\t99999999999999999999\ta\n"},
      {"no name", "ksnup-placed 1\tC:\\t\n" + hash + "\t1\t\n"},
      {"a bad escape", "ksnup-placed 1\tC:\\t\n" + hash + "\t1\ta%41\n"},
  };
  // The size 99999999999999999999 is above the largest uint64_t, 18446744073709551615, so
  // from_chars reports it as out of range.
  for (const auto& c : cases) {
    std::string target;
    std::optional<std::string> identity;
    update::PlacedFiles files;
    EXPECT_FALSE(update::decodePlacedFiles(c.text, &identity, &target, &files)) << c.name;
  }
}

// The next record changes only the lines of the files an update copied or
// deleted: the same record as reading the one before whole, changing it
// and writing it again, whatever the order of the record before.
TEST(PlacedFiles, AMergedRecordIsTheRecordBeforeWithTheChangesInPlace) {
  // The changes below point at these two digests, which must outlive the cases; only their sizes
  // differ.
  const update::PlacedDigest one{1, update::HashKind::Xxh3, {}};
  const update::PlacedDigest two{2, update::HashKind::Xxh3, {}};
  const std::string hash(64, 'a');
  const std::string v2 = "ksnup-placed 2\tC:\\t\tid\n" + hash + "\t5\tb\n" + hash + "\t6\td/e\n";
  // The line of d/e comes before that of b, which sends the merge to mergeUnordered. The last case
  // adds b once more with size 7, and that later line is the one that counts.
  const std::string unordered = "ksnup-placed 3\tC:\\t\tid\n" + hash + "\t6\td/e\n" + hash + "\t5\tb\n";
  // Changes are listed in byte order, where '.' comes before '/': d, then d.txt, then d/e.
  const struct {
    const char* name;
    std::string before;
    std::vector<update::PlacedChange> changes;
  } cases[] = {
      {"no record before", "", {{"a", &one}, {"b", &two}}},
      {"a file added before, between and after the others", v2, {{"a", &one}, {"c", &one}, {"d/f", &two}, {"z", &two}}},
      {"a file replaced, one deleted", v2, {{"b", &two}, {"d/e", nullptr}}},
      {"a deletion of a file the record lacks", v2, {{"c", nullptr}}},
      {"a path given twice: the last counts", v2, {{"b", &one}, {"b", nullptr}, {"c", &one}, {"c", &two}}},
      {"a name that sorts between a folder and its files", v2, {{"d", &two}, {"d.txt", &one}}},
      {"a record out of path order", unordered, {{"c", &one}, {"b", nullptr}}},
      {"a record with the same path twice", unordered + hash + "\t7\tb\n", {{"a", &one}}},
  };
  for (const auto& c : cases) {
    update::PlacedFiles expected;
    std::optional<std::string> identity;
    std::string target;
    // An empty text is refused by decodePlacedFiles but means no record to mergePlacedFiles, so
    // here `expected` just starts empty.
    if (!c.before.empty()) {
      ASSERT_TRUE(update::decodePlacedFiles(c.before, &identity, &target, &expected)) << c.name;
    }
    for (const update::PlacedChange& change : c.changes) {
      if (change.digest != nullptr) expected[std::string(change.relative)] = *change.digest;
      else expected.erase(std::string(change.relative));
    }
    const std::optional<std::string> merged = update::mergePlacedFiles("id", "C:\\t", c.before, c.changes);
    ASSERT_TRUE(merged.has_value()) << c.name;
    // Compared as text and not as maps, so the order of the lines and the header's version must
    // match too.
    EXPECT_EQ(*merged, update::encodePlacedFiles("id", "C:\\t", expected)) << c.name;
  }
  // "torn" has no line feed, so decodeLine refuses it although there are no changes to merge; the
  // second text already fails at its header.
  EXPECT_FALSE(update::mergePlacedFiles("id", "C:\\t", v2 + "torn", {}).has_value());
  EXPECT_FALSE(update::mergePlacedFiles("id", "C:\\t", "not a record\n", {}).has_value());
}

class PlacedRecord : public ::testing::Test {
 protected:
  // Reads entry 3 and expects no failure. Whether there is a record goes to `found`, since an
  // empty map alone cannot tell a missing record from one without files.
  update::PlacedFiles read(const std::string& target = "C:\\t", bool* found = nullptr,
                           const std::string& identity = "id") {
    update::PlacedFiles files;
    const ksnfs::Result<bool> present = update::readPlacedFiles(paths_, 3, identity, target, &files);
    EXPECT_TRUE(present.ok()) << (present ? "" : present.failure().message());
    if (found != nullptr) *found = present && *present;
    return files;
  }
  void stageNext(const update::PlacedFiles& files) {
    ksntest::writeFile(update::nextPlacedRecordPath(paths_, 3), update::encodePlacedFiles("id", "C:\\t", files));
  }
  // Declared before paths_, which is initialised from its path.
  ksntest::TempFolder folder_;
  update::JournalPaths paths_{folder_.path()};
};

TEST_F(PlacedRecord, PromoteAndRestoreFollowAnUpdateAndItsRollbackAlsoWhenRepeated) {
  // Starts as true, so that the check below proves that read() has set it.
  bool found = true;
  EXPECT_TRUE(read("C:\\t", &found).empty());
  EXPECT_FALSE(found);
  // {1, {}} is size 1, kind Xxh3 (the enumerator of value 0) and a zeroed hash, so the two records
  // differ by size and by the file b.
  const update::PlacedFiles first = {{"a", {1, {}}}};
  const update::PlacedFiles second = {{"a", {2, {}}}, {"b", {3, {}}}};
  stageNext(first);
  EXPECT_TRUE(update::promotePlacedRecord(paths_, 3).ok());
  EXPECT_TRUE(update::promotePlacedRecord(paths_, 3).ok()) << "a finish done twice";
  EXPECT_EQ(read("C:\\t", &found), first);
  EXPECT_TRUE(found);
  EXPECT_TRUE(read("C:\\other", &found).empty()) << "a record of another target is none";
  EXPECT_FALSE(found);
  EXPECT_TRUE(read("C:\\t", &found, "another").empty()) << "nor one of another entry";
  EXPECT_FALSE(found);

  // Now there is a record in place, so this promotion moves `first` aside before `second` takes
  // its name.
  stageNext(second);
  EXPECT_TRUE(update::promotePlacedRecord(paths_, 3).ok());
  EXPECT_EQ(read(), second);
  // The earlier record is copied and stays, so the second pass finds the same text again.
  for (int pass = 0; pass < 2; ++pass) {  // a rollback finished twice
    EXPECT_TRUE(update::restorePlacedRecord(paths_, 3).ok());
    EXPECT_EQ(read(), first);
  }
  // A killed promotion: the record moved aside, the next one still there.
  stageNext(second);
  // The restore left `first` under both names. This rename leaves only the earlier and the next
  // record, as between the two renames of promotePlacedRecord.
  ASSERT_EQ(std::rename(update::placedRecordPath(paths_, 3).c_str(),
                        update::earlierPlacedRecordPath(paths_, 3).c_str()),
            0);
  EXPECT_TRUE(update::promotePlacedRecord(paths_, 3).ok());
  EXPECT_EQ(read(), second);
  // Shows that the finished promotion did not touch the earlier record: it is still `first`.
  EXPECT_TRUE(update::restorePlacedRecord(paths_, 3).ok());
  EXPECT_EQ(read(), first);
}

TEST_F(PlacedRecord, RollingBackTheFirstUpdateLeavesNoRecordAndADamagedOneIsReported) {
  stageNext({{"a", {1, {}}}});
  EXPECT_TRUE(update::promotePlacedRecord(paths_, 3).ok());
  // The promotion found no record to move aside, so there is no earlier one and the restore
  // removes the record instead.
  EXPECT_TRUE(update::restorePlacedRecord(paths_, 3).ok());
  bool found = true;
  EXPECT_TRUE(read("C:\\t", &found).empty());
  EXPECT_FALSE(found);

  // The header is whole; it is the last line, without tabs or a line feed, that decodeLine
  // refuses. This must be a failure, not the false of a missing record.
  ksntest::writeFile(update::placedRecordPath(paths_, 3), "ksnup-placed 1\tC:\\t\nnot a line");
  update::PlacedFiles files;
  const ksnfs::Result<bool> damaged = update::readPlacedFiles(paths_, 3, "id", "C:\\t", &files);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.failure().problem, ksnfs::Problem::kStateMalformed);
  EXPECT_NE(damaged.failure().message().find("damaged"), std::string::npos) << damaged.failure().message();
}

TEST_F(PlacedRecord, AFirstVersionRecordIsMatchedByItsTargetAlone) {
  const std::string hash(64, 'a');
  // The header has a single field, the target, so the identity stays null and "whatever" is not
  // compared with anything; another target still makes the record count as none.
  ksntest::writeFile(update::placedRecordPath(paths_, 3), "ksnup-placed 1\tC:\\t\n" + hash + "\t1\ta\n");
  bool found = false;
  EXPECT_EQ(read("C:\\t", &found, "whatever").size(), 1u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(read("C:\\u", &found).empty());
}

}  // namespace
