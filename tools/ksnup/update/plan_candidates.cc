// The candidate files: the walk of the source folder, the members of the
// package lists, and the deletions the lists name or the source's dropped
// files bring. Nothing below either folder is reached through a link, and a
// package list is read once: the bytes checked against a signed manifest
// are the bytes parsed, and the bytes staged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ksnup/host_path.h"
#include "ksnup/update_entry.h"
#include "manifest/content_hash.h"
#include "manifest/manifest_verification.h"
#include "manifest/source_tree.h"
#include "update/file_work.h"
#include "update/journal.h"
#include "update/package_list_file.h"
#include "update/parallel.h"
#include "update/placed_files.h"
#include "update/plan.h"
#include "update/plan_steps.h"
#include "update/source_signature.h"

namespace update {
namespace {

// Why a source name that is no regular file is not copied.
std::string notCopiedBecause(const FileState& state) {
  return state.isSymlink ? "a symlink, which is never followed" : "not a regular file";
}

// Walks the source folder (and its subfolders when asked) beside the target
// folder, collecting the regular files with the state of their target; what
// cannot be updated goes to `skipped`. No link is followed on either side: a
// symlink in the source is skipped, and one in the target where a folder of
// the source goes leaves the files below it without a known target state,
// for the folder check to refuse. Subfolders of the top folder are walked by
// a few threads at once; the results come back in name order.
class SourceWalk {
 public:
  explicit SourceWalk(bool subFolders) : subFolders_(subFolders) {}

  // Empty, or why the source cannot be walked.
  // `notFiles` gets the names of links, pipes, sockets and devices among
  // the skipped, which a signed source may not hold.
  std::string walk(const Plan& plan, std::vector<Candidate>* out, std::vector<std::string>* skipped,
                   std::vector<std::string>* notFiles) {
    const int sourceFd = plan.sourceFolder->get();
    const int targetFd = plan.targetFolder ? plan.targetFolder->get() : -1;
    Result top;
    std::vector<std::string> folders;
    walkFolder(sourceFd, targetFd, "", &top, &folders);
    std::vector<Result> results(folders.size());
    // A problem stays with its folder's result; the walk goes on, and the
    // first in folder order is the one told.
    forEachInParallel(folders.size(), workersFor(folders.size()), [&](std::size_t i) {
      std::vector<std::string> below{folders[i]};
      while (!below.empty()) {
        std::string relative = below.back();
        below.pop_back();
        const ksnfs::Result<Fd> folder = openFolderBelow(sourceFd, relative);
        if (int e = errorOf(folder)) {
          if (results[i].problem.empty()) {
            results[i].problem = describeError("cannot list the source folder", plan.source.host + "/" + relative, e);
          }
          continue;
        }
        const ksnfs::Result<Fd> beside = targetFd >= 0 ? openFolderBelow(targetFd, relative) : ksnfs::Result<Fd>(Fd());
        walkFolder(folder->get(), beside && beside->valid() ? beside->get() : -1, relative, &results[i], &below);
      }
      std::sort(results[i].files.begin(), results[i].files.end(), byPath);
      return true;
    });
    std::size_t files = out->size() + top.files.size();
    for (const Result& r : results) {
      if (!r.problem.empty()) return r.problem;
      files += r.files.size();
    }
    if (!top.problem.empty()) return top.problem;
    out->reserve(files);
    mergeInPathOrder(folders, &top, &results, out, skipped, notFiles);
    std::sort(skipped->begin(), skipped->end());
    return {};
  }

 private:
  struct Result {
    std::vector<Candidate> files;
    std::vector<std::string> skipped;
    std::vector<std::string> notFiles;
    std::string problem;
  };

  static bool byPath(const Candidate& a, const Candidate& b) { return a.relative < b.relative; }

  // Hands the files over in path order, each subfolder's already sorted by
  // the thread that walked it, and each one's room with them. A file of the
  // top folder goes before a subfolder "s" exactly when its name sorts
  // before "s/", the prefix of every path below it.
  static void mergeInPathOrder(const std::vector<std::string>& folders, Result* top, std::vector<Result>* below,
                               std::vector<Candidate>* out, std::vector<std::string>* skipped,
                               std::vector<std::string>* notFiles) {
    std::vector<std::size_t> order(folders.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::string> prefixes;
    for (const std::string& folder : folders) prefixes.push_back(folder + "/");
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return prefixes[a] < prefixes[b]; });
    std::sort(top->files.begin(), top->files.end(), byPath);
    auto topFile = top->files.begin();
    auto handOver = [&](Result& r) {
      std::move(r.skipped.begin(), r.skipped.end(), std::back_inserter(*skipped));
      std::move(r.notFiles.begin(), r.notFiles.end(), std::back_inserter(*notFiles));
      r = Result();
    };
    for (std::size_t i : order) {
      for (; topFile != top->files.end() && topFile->relative < prefixes[i]; ++topFile) out->push_back(std::move(*topFile));
      Result& r = (*below)[i];
      std::move(r.files.begin(), r.files.end(), std::back_inserter(*out));
      handOver(r);
    }
    std::move(topFile, top->files.end(), std::back_inserter(*out));
    handOver(*top);
  }

  // One folder: its files go to `result`, its subfolders to `folders`.
  void walkFolder(int sourceFd, int targetFd, const std::string& relative, Result* result,
                  std::vector<std::string>* folders) {
    struct stat self;
    if (kernel().fstat(sourceFd, &self) == 0) {
      // A bind mount can show a folder inside itself.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!visited_.insert({self.st_dev, self.st_ino}).second) {
        result->skipped.push_back(relative + ": a folder reached a second time through a mount");
        return;
      }
    }
    FolderListing dir(sourceFd);
    if (!dir.valid()) {
      result->problem = describeError("cannot list the source folder", relative, errno);
      return;
    }
    int listError = 0;
    while (const char* name = dir.next(&listError)) {
      std::string rel = joinRelative(relative, name);
      if (std::strchr(name, '\\') != nullptr) {
        result->skipped.push_back(rel + ": the name holds a backslash, which a Windows path cannot carry");
        continue;
      }
      if (relative.empty() && std::strcmp(name, kLevelFileName) == 0) continue;  // the level check's
      // The signed manifest and its signature vouch for the files; they are
      // none of them.
      if (relative.empty() && ksnmanifest::isManifestOwnFile(name)) continue;
      FileState state = stateIn(sourceFd, name);
      if (state.isFolder) {
        if (subFolders_) folders->push_back(rel);
      } else if (state.isFile) {
        Candidate c{rel, state, false, true, {}, nullptr};
        if (targetFd >= 0) c.target = stateIn(targetFd, name);
        else c.targetKnown = false;
        result->files.push_back(std::move(c));
      } else if (state.exists) {
        result->skipped.push_back(rel + ": " + notCopiedBecause(state));
        result->notFiles.push_back(rel);
      }
    }
    if (listError != 0) result->problem = describeError("cannot list the source folder", relative, listError);
  }

  bool subFolders_;
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// The host form of a name from a package list below a folder, as relative
// path, or why it cannot be used.
Result<std::string> relativeOfPackageName(const std::string& windowsFolder, const std::string& hostFolder,
                                          std::string name) {
  if (std::string problem = packageNameProblem(name); !problem.empty()) return failure(Problem::kBadPath, problem);
  std::replace(name.begin(), name.end(), '/', '\\');  // Windows reads both separators
  std::string host;
  std::string folder = windowsFolder;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (mapToHostPath((folder + "\\" + name).c_str(), &host) == 0 ||
      host.size() <= hostFolder.size() + 1 || !isBelowOrSame(host, hostFolder)) {
    return failure(Problem::kBadPath, "a name the drive map refuses");
  }
  return host.substr(hostFolder.size() + 1);
}

// A member of a package list, with where the list names it.
struct PackageMember {
  std::string relative;
  std::string list;  // the list's host path
  uint64_t line = 0;
};

struct PackageRecords {
  std::vector<PackageMember> members;
  std::vector<std::string> deletions;  // relative
  // The lists as they were read, by relative path: a list the update also
  // copies is staged from these bytes.
  std::map<std::string, std::shared_ptr<const std::string>> lists;
};

// Reads one package list of the source, once; a failure is the plan's
// refusal.
Status readPackageList(Plan& plan, const std::string& listName, PackageRecords* records) {
  const Result<std::string> named = relativeOfPackageName(plan.source.windows, plan.source.host, listName);
  if (!named) {
    return failure(Problem::kBadPath,
                   "the package list name \"" + listName + "\" is refused: " + named.failure().message());
  }
  const std::string& relative = *named;
  const std::string path = plan.source.host + "/" + relative;
  auto bytes = std::make_shared<std::string>();
  FileState state;
  if (Status read = readFileBelow(plan.sourceFolder->get(), relative, path, kLongestPackageList, bytes.get(), &state);
      !read) {
    return failure(read.failure().problem, "the package list cannot be read: " + read.failure().message());
  }
  // A signed source's list is believed only when it is the one the
  // publisher signed: its DLTF records delete target files.
  if (plan.manifest != nullptr && !checkSourceBytesBeforeUse(&plan, relative, *bytes)) {
    return failure(Problem::kHashMismatch, plan.refusal);
  }
  PackageListReader reader(*bytes, kPackageLineLimit);
  if (reader.firstUnterminatedLine() != 0) {
    return failure(Problem::kMalformedDocument, "the package list \"" + path + "\", line " +
                                                   std::to_string(reader.firstUnterminatedLine()) + ", does not end in CR LF");
  }
  std::string name;
  int32_t kind = 0;
  std::vector<std::pair<uint64_t, std::pair<int32_t, std::string>>> found;
  while (reader.next(&name, &kind) != 0) found.push_back({reader.recordLine(), {kind, name}});
  if (reader.firstCutLine() != 0) {
    return failure(Problem::kMalformedDocument, "the package list \"" + path + "\", line " +
                                                   std::to_string(reader.firstCutLine()) + ", is longer than " +
                                                   std::to_string(kPackageLineLimit) + " bytes");
  }
  for (const UnknownLine& unknown : reader.unknownLines()) {
    plan.unknownRecords.push_back({path, unknown.line, unknown.text});
  }
  for (const auto& [line, record] : found) {
    const auto& [recordKind, recordName] = record;
    const bool member = recordKind == 1;
    const Result<std::string> rel = relativeOfPackageName(member ? plan.source.windows : plan.target.windows,
                                                          member ? plan.source.host : plan.target.host, recordName);
    if (!rel) {
      return failure(Problem::kBadPath, "the package list \"" + path + "\", line " + std::to_string(line) +
                                            ", names \"" + recordName + "\": " + rel.failure().message());
    }
    if (member) records->members.push_back({*rel, path, line});
    else records->deletions.push_back(*rel);
  }
  records->lists.emplace(relative, std::move(bytes));
  return Done{};
}

// What the walk skipped that a signed source may not hold.
bool refuseSkippedOfSignedSource(Plan* plan, const std::vector<std::string>& notFiles) {
  if (plan->manifest == nullptr || notFiles.empty()) return true;
  plan->signature.problem = "unsupported-file";
  plan->refusal = "signed source: " + plan->source.host + "/" + notFiles.front() +
                  ": is no regular file, which a signed source may not hold (unsupported-file)";
  return false;
}

// The digest of the regular file `relative` below `root`, opened without
// following a link; false when it cannot be opened or read, or is no
// regular file.
bool digestBelow(int root, const std::string& relative, HashKind kind, PlacedDigest* digest) {
  const Result<Fd> fd = openBelow(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  struct stat st {};
  if (!fd || kernel().fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return measureOpenFile(fd->get(), kind, digest) == 0;
}

// The files an earlier update of this entry placed that the source no longer
// has, as deletions. Only the record of placed files of this very entry
// (its identity and target) names them, so no other file of the target is
// ever a candidate; and a file is removed only while it still is what the
// update placed there: one changed since, or anything but a regular file,
// is left alone with a warning. `inSource` holds the files the source
// offers, `deleted` those the plan deletes already.
bool planDroppedFiles(Plan* plan, const std::set<std::string>& inSource,
                      const std::set<std::string>& deleted) {
  if (!plan->targetFolder) return true;
  const JournalPaths paths = journalPaths();
  if (paths.folder.empty()) return true;
  PlacedFiles placed;
  if (const Result<bool> found = readPlacedFiles(paths, plan->entry, plan->identity, plan->target.windows, &placed);
      !found) {
    plan->warnings.push_back("the files the source dropped are kept: " + found.failure().message());
    return true;
  }
  for (const auto& [relative, digest] : placed) {
    // The level file goes only with a level file of the source, and a file
    // the source still offers (or a package list deletes) is not dropped.
    if (relative == kLevelFileName || inSource.count(relative) != 0 || deleted.count(relative) != 0) {
      continue;
    }
    const Result<FileState> inSource = stateBelow(plan->sourceFolder->get(), relative);
    const int sourceError = errorOf(inSource);
    const FileState inSourceNow = inSource ? *inSource : FileState{};
    // Something of that name below the source (outside the walk, or no
    // regular file): not dropped.
    if (sourceError == 0 ? inSourceNow.exists : sourceError != ENOENT) continue;
    const Result<FileState> inTarget = stateBelow(plan->targetFolder->get(), relative);
    const int targetError = errorOf(inTarget);
    const FileState there = inTarget ? *inTarget : FileState{};
    if ((targetError == 0 && !there.exists) || targetError == ENOENT) continue;  // gone already
    PlacedDigest now;
    if (targetError != 0 || !there.isFile || there.isSymlink ||
        !digestBelow(plan->targetFolder->get(), relative, digest.kind, &now)) {
      plan->warnings.push_back("\"" + relative + "\" was dropped by the source but is left alone: " +
                               "it is no longer the regular file an update placed there");
      continue;
    }
    if (!(now == digest)) {
      plan->warnings.push_back("\"" + relative + "\" was dropped by the source but is left alone: " +
                               "it changed since an update placed it");
      continue;
    }
    plan->deletions.push_back(
        {relative, there.size, DeletionReason::Dropped});
  }
  return true;
}

// The package lists' members as candidates beside the walk's; false with
// the plan refused. `seen` holds every candidate's name; the names of links
// and special files go to `notFiles`.
bool addPackageMembers(Plan* plan, const PackageRecords& records, std::set<std::string>* seen,
                       std::vector<Candidate>* candidates, std::vector<std::string>* notFiles) {
  for (const PackageMember& listed : records.members) {
    const std::string& member = listed.relative;
    if (member == kLevelFileName || !seen->insert(member).second) continue;
    const Result<FileState> looked = stateBelow(plan->sourceFolder->get(), member);
    const int e = errorOf(looked);
    const FileState state = looked ? *looked : FileState{};
    if (e == 0 && state.isFile) {
      candidates->push_back({member, state, false, false, {}, nullptr});
    } else if (e == ELOOP || (e == 0 && state.exists && !state.isFolder)) {
      // A link on the way or at the end, a pipe, a device: never opened.
      plan->skipped.push_back(member + ": " + (e == ELOOP ? std::string("a symlink, which is never followed")
                                                          : notCopiedBecause(state)));
      notFiles->push_back(member);
    } else {
      plan->refusal = "the package list \"" + listed.list + "\", line " + std::to_string(listed.line) +
                      ", names \"" + member + "\", which the source lacks as a file";
      return false;
    }
  }
  return true;
}

// The package lists' deletions that the target holds, each a file or a
// link reached without following one; false with the plan refused.
bool planListedDeletions(Plan* plan, std::vector<std::string> deletions, const std::set<std::string>& seen) {
  std::sort(deletions.begin(), deletions.end());
  deletions.erase(std::unique(deletions.begin(), deletions.end()), deletions.end());
  for (const std::string& gone : deletions) {
    if (seen.count(gone) != 0) {
      plan->refusal = "\"" + gone + "\" is both to be copied and to be deleted";
      return false;
    }
    if (gone == kLevelFileName) {
      plan->refusal = "a package list deletes the level file";
      return false;
    }
    if (!plan->targetFolder) continue;
    const Result<FileState> looked = stateBelow(plan->targetFolder->get(), gone);
    if (int e = errorOf(looked)) {
      plan->refusal = "\"" + plan->target.host + "/" + gone + "\" is to be deleted, but its path " +
                      (e == ELOOP ? "passes through a symlink, which is never followed"
                                  : "is not a path of folders in the target");
      return false;
    }
    const FileState& state = *looked;
    if (!state.exists) continue;
    if (!state.isFile && !state.isSymlink) {
      plan->refusal = "\"" + gone + "\" is to be deleted but is not a file in the target";
      return false;
    }
    plan->deletions.push_back({gone, state.size, DeletionReason::Listed});
  }
  return true;
}

}  // namespace

bool collectCandidates(Plan* plan, PiUpEntry* entry, const std::vector<std::string>& packageLists,
                       std::vector<Candidate>* candidates) {
  std::vector<std::string> notFiles;
  if (entry->getFileDriven() != 0) {
    SourceWalk walk(entry->getSubDirectory() != 0);
    std::vector<std::string> skipped;
    if (std::string p = walk.walk(*plan, candidates, &skipped, &notFiles); !p.empty()) {
      plan->refusal = p;
      return false;
    }
    std::sort(notFiles.begin(), notFiles.end());
    plan->skipped.insert(plan->skipped.end(), skipped.begin(), skipped.end());
  }
  PackageRecords records;
  if (entry->getPkgDriven() != 0) {
    for (const std::string& name : packageLists) {
      if (Status read = readPackageList(*plan, name, &records); !read) {
        plan->refusal = read.failure().message();
        return false;
      }
    }
  }
  // The names of the walk's files, kept only while a package list or the
  // record of dropped files has names to look up among them.
  const bool dropping = plan->removeDropped && entry->getFileDriven() != 0;
  std::set<std::string> seen;
  if (!records.members.empty() || !records.deletions.empty() || dropping) {
    for (const Candidate& c : *candidates) seen.insert(c.relative);
  }
  if (!addPackageMembers(plan, records, &seen, candidates, &notFiles)) return false;
  if (!refuseSkippedOfSignedSource(plan, notFiles)) return false;
  for (Candidate& c : *candidates) {
    auto list = records.lists.find(c.relative);
    if (list != records.lists.end()) c.bytes = list->second;
  }
  if (!planListedDeletions(plan, records.deletions, seen)) return false;
  if (dropping) {
    std::set<std::string> deleted;
    for (const FileDeletion& d : plan->deletions) deleted.insert(d.relative);
    if (!planDroppedFiles(plan, seen, deleted)) return false;
  }
  return true;
}

}  // namespace update
