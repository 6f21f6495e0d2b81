// Finishing or undoing the journals left by runs that did not end.
#include "update/recovery.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "update/commit.h"
#include "update/file_ops.h"
#include "update/folder_tree.h"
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
    std::optional<std::string> text = readWholeFile(path);
    std::optional<Journal> journal = text ? decodeJournal(*text) : std::nullopt;
    if (!journal) {
      // Torn while it was first written: nothing was staged yet.
      removeFile(path);
      continue;
    }
    const JournalFolders folders = openJournalFolders(*journal);
    if (!journal->committed) {
      undoStaging(*journal, folders);
      removeFile(nextPlacedRecordPath(paths, journal->entry));
      removeFile(path);
      syncPath(paths.folder);
      finished->push_back("entry " + std::to_string(journal->entry) + ": undid an unfinished staging");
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
