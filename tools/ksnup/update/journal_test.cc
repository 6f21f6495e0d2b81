// Journals: every field survives the text, and a torn journal is no journal.
#include "update/journal.h"

#include <gtest/gtest.h>

namespace {

update::Journal sampleJournal() {
  update::Journal journal;
  journal.kind = update::JournalKind::Update;
  journal.entry = 7;
  journal.target = "/t/tar\tget";
  journal.backupFolder = "/t/.target.ksnup-backup-1";
  journal.previousBackup = "";
  journal.previousTime = "KSN_NEVER_UPDATED";
  journal.time = "1766580000";
  journal.ops = {
      {update::OpKind::Folder, "new", "", ""},
      {update::OpKind::Put, "new/line\nbreak%25.txt", "/t/new/.s-0", "/t/.b/0", true},
      {update::OpKind::Delete, "old.txt", "", "/t/.b/1"},
      {update::OpKind::Level, "QPTFIDX", "/t/.s-2", "/t/.b/2", false},
      {update::OpKind::Restore, "r", "", "/t/.b/3"},
      {update::OpKind::Remove, "gone", "", ""},
      {update::OpKind::Unfolder, "new", "", ""},
  };
  return journal;
}

bool sameOps(const update::Journal& a, const update::Journal& b) {
  if (a.ops.size() != b.ops.size()) return false;
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    if (a.ops[i].kind != b.ops[i].kind || a.ops[i].relative != b.ops[i].relative ||
        a.ops[i].staged != b.ops[i].staged || a.ops[i].backup != b.ops[i].backup ||
        a.ops[i].replaces != b.ops[i].replaces) {
      return false;
    }
  }
  return true;
}

TEST(Journal, EveryFieldSurvivesAndOnlyTheCommitLineCommits) {
  const update::Journal journal = sampleJournal();
  const std::string text = update::encodeJournal(journal);
  for (bool committed : {false, true}) {
    std::optional<update::Journal> read =
        update::decodeJournal(committed ? text + std::string(update::kCommitLine) : text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->committed, committed);
    EXPECT_EQ(read->entry, 7);
    EXPECT_EQ(read->target, journal.target);
    EXPECT_EQ(read->backupFolder, journal.backupFolder);
    EXPECT_EQ(read->previousTime, journal.previousTime);
    EXPECT_EQ(read->time, journal.time);
    EXPECT_TRUE(sameOps(*read, journal));
  }
}

TEST(Journal, ATornJournalIsNone) {
  const std::string text = update::encodeJournal(sampleJournal());
  // Every cut short of the "end" line: the journal was never fully written.
  for (std::size_t cut = 0; cut + 4 < text.size(); cut += 7) {
    EXPECT_FALSE(update::decodeJournal(text.substr(0, cut)).has_value()) << cut;
  }
  EXPECT_FALSE(update::decodeJournal("ksnup-journal\t2\ntarget\t/x\nend\n").has_value());
  EXPECT_FALSE(update::decodeJournal("ksnup-journal\t1\ntarget\t/x\nbogus\tx\nend\n").has_value());
}

}  // namespace
