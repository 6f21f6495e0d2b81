// Finishing or undoing the journals left by runs that did not end.
#include "recovery.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "commit.h"
#include "file_ops.h"
#include "placed_files.h"

namespace update {

std::string recoverPendingJournals(const JournalPaths& paths, std::vector<std::string>* finished,
                                   std::vector<int32_t>* finishedUpdates) {
  if (paths.folder.empty()) return {};
  DIR* dir = ::opendir(paths.folder.c_str());
  if (dir == nullptr) {
    // No folder, no journal; one that cannot be listed may hold some.
    return errno == ENOENT ? std::string() : describeError("cannot list the journals in", paths.folder, errno);
  }
  std::vector<std::string> journals;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    const std::string suffix = ".journal";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      journals.push_back(paths.folder + "/" + name);
    }
  }
  ::closedir(dir);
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
