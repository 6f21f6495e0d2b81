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

std::string recoverPendingJournals(const JournalPaths& paths, std::vector<std::string>* finished,
                                   std::vector<int32_t>* finishedUpdates) {
  if (paths.folder.empty()) return {};
  Fd folder;
  if (int e = openFolderAt(paths.folder, &folder)) {
    // No folder, no journal; one that cannot be listed may hold some.
    return e == ENOENT ? std::string() : describeError("cannot list the journals in", paths.folder, e);
  }
  FolderListing listing(folder.get());
  if (!listing.valid()) return describeError("cannot list the journals in", paths.folder, errno);
  std::vector<std::string> journals;
  int listError = 0;
  while (const char* entry = listing.next(&listError)) {
    const std::string_view name(entry);
    if (name.size() > kJournalSuffix.size() && name.ends_with(kJournalSuffix)) {
      journals.push_back(paths.folder + "/" + std::string(name));
    }
  }
  if (listError != 0) return describeError("cannot list the journals in", paths.folder, listError);
  std::sort(journals.begin(), journals.end());
  std::string firstProblem;
  for (const std::string& path : journals) {
    ksnfs::Result<std::string> text = readRecord(path);
    if (!text) {
      // Not torn but unreadable: what it would tell is still to be done.
      if (firstProblem.empty()) firstProblem = "cannot read the journal: " + text.failure().message();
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
      if (std::string p = undoStaging(*journal, folders); !p.empty()) {
        if (firstProblem.empty()) firstProblem = "cannot finish undoing a staging: " + p;
        continue;
      }
      Status undone = removeFile(nextPlacedRecordPath(paths, journal->entry));
      if (undone) undone = removeFile(path);
      if (undone) undone = syncPath(paths.folder);
      if (!undone) {
        if (firstProblem.empty()) firstProblem = "cannot finish undoing a staging: " + undone.failure().message();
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
      if (firstProblem.empty()) firstProblem = "cannot keep the journal: " + kept.failure().message();
      continue;
    }
    Report scratch;
    std::string problem = applyJournal(*journal, folders, nullptr, &scratch);
    if (problem.empty()) problem = finishJournal(*journal, paths, nullptr);
    if (!problem.empty()) {
      if (firstProblem.empty()) {
        firstProblem = "the interrupted " +
                       std::string(journal->kind == JournalKind::Update ? "update" : "rollback") +
                       " of entry " + std::to_string(journal->entry) + " cannot be finished: " +
                       problem;
      }
      continue;
    }
    if (journal->kind == JournalKind::Update) finishedUpdates->push_back(journal->entry);
    finished->push_back("entry " + std::to_string(journal->entry) + ": finished the interrupted " +
                        (journal->kind == JournalKind::Update ? "update" : "rollback"));
  }
  return firstProblem;
}

}  // namespace update
