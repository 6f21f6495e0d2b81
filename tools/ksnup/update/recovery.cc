// Finishing or undoing the journals left by runs that did not end.
#include "update/recovery.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "update/commit.h"
#include "update/file_work.h"
#include "update/placed_files.h"

namespace update {
namespace {

constexpr std::string_view kJournalSuffix = ".journal";

}  // namespace

Status recoverPendingJournals(const JournalPaths& paths, std::vector<std::string>* finished,
                              std::vector<int32_t>* finishedUpdates) {
  if (paths.folder.empty()) return Done{};
  Result<Fd> folder = openFolderAt(paths.folder);
  if (int e = errorOf(folder)) {
    // No folder, no journal; one that cannot be listed may hold some.
    if (e == ENOENT) return Done{};
    return callFailure(Problem::kUnreadable, "cannot list the journals in", paths.folder, e);
  }
  FolderListing listing(folder->get());
  if (!listing.valid()) return callFailure(Problem::kUnreadable, "cannot list the journals in", paths.folder, errno);
  std::vector<std::string> journals;
  int listError = 0;
  while (const char* entry = listing.next(&listError)) {
    const std::string_view name(entry);
    if (name.size() > kJournalSuffix.size() && name.ends_with(kJournalSuffix)) {
      journals.push_back(paths.folder + "/" + std::string(name));
    }
  }
  if (listError != 0) return callFailure(Problem::kUnreadable, "cannot list the journals in", paths.folder, listError);
  std::sort(journals.begin(), journals.end());
  // The first failure is told; the journals after it are still tried.
  std::optional<Failure> firstProblem;
  auto note = [&firstProblem](const std::string& what, const Failure& failed) {
    if (!firstProblem) firstProblem = failure(failed.problem, what + failed.message(), failed.error);
  };
  for (const std::string& path : journals) {
    ksnfs::Result<std::string> text = readRecord(path);
    if (!text) {
      // Not torn but unreadable: what it would tell is still to be done.
      note("cannot read the journal: ", text.failure());
      continue;
    }
    std::optional<Journal> journal = decodeJournal(*text);
    if (!journal) {
      // Torn while it was first written: nothing was staged yet. One left
      // behind is removed by the next run.
      (void)removeFile(path);
      continue;
    }
    const JournalFolders folders = openJournalFolders(*journal);
    if (!journal->committed) {
      // The journal goes last and durably: until then the next run undoes
      // the staging again.
      Status undone = undoStaging(*journal, folders);
      if (undone) undone = removeFile(nextPlacedRecordPath(paths, journal->entry));
      if (undone) undone = removeFile(path);
      if (undone) undone = syncPath(paths.folder);
      if (!undone) {
        note("cannot finish undoing a staging: ", undone.failure());
        continue;
      }
      finished->push_back("entry " + std::to_string(journal->entry) + ": undid an unfinished staging");
      continue;
    }
    // The run that wrote the commit line may have failed to flush it, and
    // what this process reads may then be in memory only: written again
    // whole before anything moves, a power cut cannot make the journal
    // uncommitted halfway through.
    if (Status kept = ksnfs::writeFileAtomically(path, *text, 0600); !kept) {
      note("cannot keep the journal: ", kept.failure());
      continue;
    }
    Report scratch;
    Status done = applyJournal(*journal, folders, nullptr, &scratch);
    if (done) done = finishJournal(*journal, paths, nullptr);
    if (!done) {
      note("the interrupted " + std::string(journal->kind == JournalKind::Update ? "update" : "rollback") +
               " of entry " + std::to_string(journal->entry) + " cannot be finished: ",
           done.failure());
      continue;
    }
    if (journal->kind == JournalKind::Update) finishedUpdates->push_back(journal->entry);
    finished->push_back("entry " + std::to_string(journal->entry) + ": finished the interrupted " +
                        (journal->kind == JournalKind::Update ? "update" : "rollback"));
  }
  if (firstProblem) return *firstProblem;
  return Done{};
}

}  // namespace update
