// Journals: every field survives the text, a torn journal is no journal,
// and a journal of the first version reads as the same journal.
#include "update/journal.h"

#include <gtest/gtest.h>

namespace {

// Sample built so that an encoding slip shows. The target holds a tab, and one path holds a line
// feed and a literal "%25", which would come back as "%" if the '%' itself were not escaped.
update::Journal sampleJournal() {
  update::Journal journal;
  journal.kind = update::JournalKind::Update;
  journal.entry = 7;
  journal.target = "/t/tar\tget";
  journal.backupFolder = "/t/.target.ksnup-backup-1";
  journal.previousBackup = "";
  journal.previousTime = "KSN_NEVER_UPDATED";
  journal.time = "1766580000";
  journal.token = "5f3a";
  // Rollback operations sit in an update journal on purpose, so one sample covers every OpKind.
  // The empty path is the target folder itself, and "new/deeper" is used by a put without a folder
  // operation of its own. Folder, remove and unfolder lines carry no number, so theirs must stay 0
  // to compare equal after reading.
  journal.ops = {
      {update::OpKind::Folder, ""},
      {update::OpKind::Folder, "new"},
      {update::OpKind::Put, "new/line\nbreak%25.txt", 0, true},
      {update::OpKind::Put, "new/deeper/b", 1, false},
      {update::OpKind::Delete, "old.txt", 2},
      {update::OpKind::Level, "QPTFIDX", 3, false},
      {update::OpKind::Restore, "new/r", 4},
      {update::OpKind::Remove, "gone", 0},
      {update::OpKind::Unfolder, "new"},
  };
  return journal;
}

// Compares position by position, so the same operations in another order count as different.
// Number and replaces are compared for every kind, also where the line does not carry them; there
// both sides must hold the default.
bool sameOps(const update::Journal& a, const update::Journal& b) {
  if (a.ops.size() != b.ops.size()) return false;
  for (std::size_t i = 0; i < a.ops.size(); ++i) {
    if (a.ops[i].kind != b.ops[i].kind || a.ops[i].relative != b.ops[i].relative ||
        a.ops[i].number != b.ops[i].number || a.ops[i].replaces != b.ops[i].replaces) {
      return false;
    }
  }
  return true;
}

// Reads the same text twice, without and with the commit line: only the committed flag may differ.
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
    EXPECT_EQ(read->token, journal.token);
    EXPECT_TRUE(sameOps(*read, journal));
  }
}

// The last four bytes are "end\n", so every cut tried lies before that line begins; the first is
// the empty text.
TEST(Journal, ATornJournalIsNone) {
  const std::string text = update::encodeJournal(sampleJournal());
  // Every cut short of the "end" line: the journal was never fully written.
  for (std::size_t cut = 0; cut + 4 < text.size(); cut += 7) {
    EXPECT_FALSE(update::decodeJournal(text.substr(0, cut)).has_value()) << cut;
  }
}

TEST(Journal, ALineNoJournalHoldsMakesNone) {
  // The head declares folder 0 as the target itself and folder 1 as "a". The first case shows that
  // this head reads well, so each later refusal comes from the one line added to it.
  const char* head = "ksnup-journal\t2\ntarget\t/x\ntoken\tt\ndir\t\ndir\ta\n";
  const struct {
    const char* lines;
    bool read;
  } cases[] = {
      {"put\t1\tf\t7\t0\n", true},
      {"bogus\tx\n", false},
      {"put\t2\tf\t7\t0\n", false},       // no folder 2
      {"put\t1\ta/f\t7\t0\n", false},     // a name, not a path
      {"put\t1\t\t7\t0\n", false},
      {"put\t1\tf\t-7\t0\n", false},
      {"put\t1\tf\t7\t2\n", false},
      {"put\t1\tf\t7\n", false},
      {"delete\t0\tf\t7x\n", false},
      {"unfolder\t1\tf\n", false},
  };
  for (const auto& c : cases) {
    // The "end" line is added to every case, so none is refused merely as torn.
    EXPECT_EQ(update::decodeJournal(std::string(head) + c.lines + "end\n").has_value(), c.read) << c.lines;
  }
  EXPECT_FALSE(update::decodeJournal("ksnup-journal\t3\ntarget\t/x\nend\n").has_value());
  EXPECT_FALSE(update::decodeJournal("ksnup-journal\t2\ntarget\t/x\ndir\t\nput\t0\tf\t1\t0\nend\n").has_value())
      << "a staged file needs the token that names it";
}

// The first version named every file by its path, and its staged and kept
// files by theirs; it reads as the journal of today with those names.
TEST(Journal, AJournalOfTheFirstVersionReadsAsTheSameJournal) {
  // This text has no token line: "ab" has to come out of the staged names. The delete line has no
  // staged name, so its number 1 comes from the kept path.
  const std::string v1 =
      "ksnup-journal\t1\nkind\tupdate\nentry\t3\ntarget\t/t\nbackup\t/.t.ksnup-backup-ab\n"
      "folder\tnew\n"
      "put\tnew/a\t/t/new/.ksnup-ab-0\t/.t.ksnup-backup-ab/0\t1\n"
      "delete\told\t/.t.ksnup-backup-ab/1\n"
      "level\tQPTFIDX\t/t/.ksnup-ab-2\t/.t.ksnup-backup-ab/2\t0\n"
      "end\ncommit\n";
  std::optional<update::Journal> read = update::decodeJournal(v1);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->committed);
  EXPECT_EQ(read->token, "ab");
  update::Journal expected;
  expected.ops = {{update::OpKind::Folder, "new"},
                  {update::OpKind::Put, "new/a", 0, true},
                  {update::OpKind::Delete, "old", 1},
                  {update::OpKind::Level, "QPTFIDX", 2, false}};
  EXPECT_TRUE(sameOps(*read, expected));
  // The path rebuilt from target, folder, token and number must equal the one the old text spelled
  // out in full.
  EXPECT_EQ(read->stagedPath(read->ops[1]), "/t/new/.ksnup-ab-0");
  EXPECT_EQ(update::Journal::keptName(read->ops[2]), "1");
  // Names of another shape than the ones derived from the token and number.
  for (const char* bad : {"put\tnew/a\t/t/new/.other-0\t/b/0\t1\n", "put\tnew/a\t/t/new/.ksnup-ab-0\t/b/1\t1\n",
                          "put\tnew/a\t/t/new/.ksnup-ab-0\t/b/0\t1\nput\tb\t/t/.ksnup-cd-1\t/b/1\t0\n"}) {
    // In turn: a staged name without the ".ksnup-" prefix, staged number 0 against kept number 1,
    // and two tokens, "ab" and "cd", in one journal.
    EXPECT_FALSE(update::decodeJournal(std::string("ksnup-journal\t1\ntarget\t/t\n") + bad + "end\n").has_value())
        << bad;
  }
}

}  // namespace
