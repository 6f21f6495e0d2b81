// The planner: the entry's attributes, the level check, the source walk or
// the package lists, and the comparison of every candidate with the target.
//
// The source and the target folder are each opened once; everything below
// them is looked at through those descriptors without following a link
// (folder_tree.h). A file that decides anything (the level file, a package
// list) is read once into memory: the bytes checked against a signed
// manifest are the bytes parsed, and the bytes staged.
#include "update/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "update/backup_folder.h"
#include "update/file_ops.h"
#include "update/folder_tree.h"
#include "ksnup/engine.h"
#include "ksnup/host_path.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "update/package_list_file.h"
#include "update/placed_files.h"
#include "update/target_check.h"
#include "update/run_messages.h"
#include "update/source_signature.h"
#include "manifest/content_hash.h"
#include "manifest/manifest_verification.h"
#include "manifest/source_tree.h"

namespace update {
namespace {

constexpr int32_t kMaxEntryNumber = 99;
constexpr int32_t kMaxPackageFiles = 99;
constexpr uint64_t kBlock = 4096;
// Files the plan reads whole to decide: a level file holds six bytes that
// count, a package list a line per file.
constexpr std::size_t kLongestLevelFile = 1u << 20;
constexpr std::size_t kLongestPackageList = 64u << 20;

struct Candidate {
  std::string relative;  // '/'-separated, below source and target
  FileState source;
  bool isLevelFile = false;
  bool targetKnown = false;  // the walk looked the target up already
  FileState target;
  std::shared_ptr<const std::string> bytes;  // read by the plan, staged from here
};

bool isBelowOrSame(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  std::string prefix = outer == "/" ? "/" : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// The path a descriptor's folder really has, for the overlap check.
std::string realPathOf(const Fd& folder) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
  char resolved[4096];
  ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
  return n > 0 ? std::string(resolved, static_cast<std::size_t>(n)) : std::string();
}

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
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1)) {
        std::vector<std::string> below{folders[i]};
        while (!below.empty()) {
          std::string relative = below.back();
          below.pop_back();
          Fd folder;
          if (int e = openFolderBelow(sourceFd, relative, &folder)) {
            if (results[i].problem.empty()) {
              results[i].problem =
                  describeError("cannot list the source folder", plan.source.host + "/" + relative, e);
            }
            continue;
          }
          Fd beside;
          if (targetFd >= 0) openFolderBelow(targetFd, relative, &beside);
          walkFolder(folder.get(), beside.valid() ? beside.get() : -1, relative, &results[i], &below);
        }
      }
    };
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(folders.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    results.push_back(std::move(top));
    for (Result& r : results) {
      if (!r.problem.empty()) return r.problem;
      std::move(r.files.begin(), r.files.end(), std::back_inserter(*out));
      std::move(r.skipped.begin(), r.skipped.end(), std::back_inserter(*skipped));
      std::move(r.notFiles.begin(), r.notFiles.end(), std::back_inserter(*notFiles));
    }
    std::sort(out->begin(), out->end(),
              [](const Candidate& a, const Candidate& b) { return a.relative < b.relative; });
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

  // One folder: its files go to `result`, its subfolders to `folders`.
  void walkFolder(int sourceFd, int targetFd, const std::string& relative, Result* result,
                  std::vector<std::string>* folders) {
    struct stat self;
    if (::fstat(sourceFd, &self) == 0) {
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

// checkProductLevel's rule on level files read once: the same last-write
// time is the same level; otherwise the first six bytes of each decide, a
// target without a readable level file standing at "V0R0M0". 0 same level,
// 2 a level text not of the form "V?R?M?", 3 the levels differ.
int32_t compareLevels(const FileState& source, const std::string& sourceBytes,
                      const FileState& target, const std::string* targetBytes) {
  if (target.isFile) {
    WIN32_FIND_DATAA a = findDataOf(source);
    WIN32_FIND_DATAA b = findDataOf(target);
    if (compareLastWriteTime(a, b) == 0) return 0;
  }
  char sourceLevel[6] = {};
  char targetLevel[6] = {'V', '0', 'R', '0', 'M', '0'};
  std::memcpy(sourceLevel, sourceBytes.data(), std::min<std::size_t>(6, sourceBytes.size()));
  if (targetBytes != nullptr) {
    std::memset(targetLevel, 0, sizeof targetLevel);
    std::memcpy(targetLevel, targetBytes->data(), std::min<std::size_t>(6, targetBytes->size()));
  }
  for (std::size_t pos : {0u, 2u, 4u}) {
    const char expected = "VRM"[pos / 2];
    if (sourceLevel[pos] != expected || targetLevel[pos] != expected) return 2;
  }
  for (std::size_t pos : {1u, 3u, 5u}) {
    if (sourceLevel[pos] != targetLevel[pos]) return 3;
  }
  return 0;
}

// The source's level file, read once, and what the level check says; false
// with the plan refused. `level` gets the candidate that copies it.
bool planLevel(Plan* plan, std::optional<Candidate>* level) {
  const int sourceFd = plan->sourceFolder->get();
  const FileState present = stateIn(sourceFd, kLevelFileName);
  if (!present.exists) return true;
  const std::string shown = plan->source.host + "/" + kLevelFileName;
  auto bytes = std::make_shared<std::string>();
  FileState source;
  // The level files in the words of the entry, as the message log names them.
  auto windowsLevelFile = [](std::string folder) {
    return folder + "\\" + kLevelFileName;
  };
  if (std::string p = readFileBelow(sourceFd, kLevelFileName, shown, kLongestLevelFile, bytes.get(), &source);
      !p.empty()) {
    logMessageWithInsert(kMessageSourceLevelUnreadable, windowsLevelFile(plan->source.windows).c_str());
    plan->level = LevelOutcome::Unreadable;
    plan->refusal = "the source's level file cannot be read: " + p;
    return false;
  }
  if (plan->manifest != nullptr && !checkSourceBytesBeforeUse(plan, kLevelFileName, *bytes)) return false;
  FileState target;
  std::string targetBytes;
  bool targetRead = false;
  if (plan->targetFolder) {
    target = stateIn(plan->targetFolder->get(), kLevelFileName);
    FileState read;
    targetRead = target.isFile &&
                 readFileBelow(plan->targetFolder->get(), kLevelFileName, "", kLongestLevelFile,
                               &targetBytes, &read)
                     .empty();
    if (!targetRead) target = {};  // a link or anything else stands at "V0R0M0"
  }
  plan->levelResult = compareLevels(source, *bytes, target, targetRead ? &targetBytes : nullptr);
  // A target without a level file was never installed: it is never up to
  // date, whatever level the source names, and the files decide. A source
  // level that is not of the form V?R?M? still stops the update.
  if (!targetRead && plan->levelResult != 2) {
    plan->level = LevelOutcome::NoTargetLevelFile;
    *level = Candidate{kLevelFileName, source, true, false, {}, std::move(bytes)};
    return true;
  }
  switch (plan->levelResult) {
    case 0: plan->level = LevelOutcome::SameLevel; break;
    case 3:
      plan->level = LevelOutcome::Differs;
      logMessageWithInsert(kMessageLevelsDiffer, windowsLevelFile(plan->target.windows).c_str());
      break;
    default:
      plan->level = LevelOutcome::Malformed;
      logMessageWithInsert(kMessageMalformedLevel, windowsLevelFile(plan->target.windows).c_str());
      plan->refusal = "a level file does not hold a level of the form V?R?M?";
      return false;
  }
  *level = Candidate{kLevelFileName, source, true, false, {}, std::move(bytes)};
  return true;
}

// The host form of a name from a package list below a folder, as relative
// path; empty with `problem` set when it cannot be used.
std::string relativeOfPackageName(const std::string& windowsFolder, const std::string& hostFolder,
                                  std::string name, std::string* problem) {
  *problem = packageNameProblem(name);
  if (!problem->empty()) return {};
  std::replace(name.begin(), name.end(), '/', '\\');  // Windows reads both separators
  std::string host;
  std::string folder = windowsFolder;
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  if (mapToHostPath((folder + "\\" + name).c_str(), &host) == 0 ||
      host.size() <= hostFolder.size() + 1 || !isBelowOrSame(host, hostFolder)) {
    *problem = "a name the drive map refuses";
    return {};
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

// Reads one package list of the source, once; false with `refusal` set when
// it is refused.
bool readPackageList(Plan& plan, const std::string& listName, PackageRecords* records,
                     std::string* refusal) {
  std::string problem;
  std::string relative = relativeOfPackageName(plan.source.windows, plan.source.host, listName, &problem);
  if (!problem.empty()) {
    *refusal = "the package list name \"" + listName + "\" is refused: " + problem;
    return false;
  }
  const std::string path = plan.source.host + "/" + relative;
  auto bytes = std::make_shared<std::string>();
  FileState state;
  if (std::string p = readFileBelow(plan.sourceFolder->get(), relative, path, kLongestPackageList,
                                    bytes.get(), &state);
      !p.empty()) {
    *refusal = "the package list cannot be read: " + p;
    return false;
  }
  // A signed source's list is believed only when it is the one the
  // publisher signed: its DLTF records delete target files.
  if (plan.manifest != nullptr && !checkSourceBytesBeforeUse(&plan, relative, *bytes)) {
    *refusal = plan.refusal;
    return false;
  }
  PackageListReader reader(*bytes, kPackageLineLimit);
  if (reader.firstUnterminatedLine() != 0) {
    *refusal = "the package list \"" + path + "\", line " +
               std::to_string(reader.firstUnterminatedLine()) + ", does not end in CR LF";
    return false;
  }
  std::string name;
  int32_t kind = 0;
  std::vector<std::pair<uint64_t, std::pair<int32_t, std::string>>> found;
  while (reader.next(&name, &kind) != 0) found.push_back({reader.recordLine(), {kind, name}});
  if (reader.firstCutLine() != 0) {
    *refusal = "the package list \"" + path + "\", line " + std::to_string(reader.firstCutLine()) +
               ", is longer than " + std::to_string(kPackageLineLimit) + " bytes";
    return false;
  }
  for (const UnknownLine& unknown : reader.unknownLines()) {
    plan.unknownRecords.push_back({path, unknown.line, unknown.text});
  }
  for (const auto& [line, record] : found) {
    const auto& [recordKind, recordName] = record;
    const bool member = recordKind == 1;
    std::string rel = relativeOfPackageName(member ? plan.source.windows : plan.target.windows,
                                            member ? plan.source.host : plan.target.host, recordName,
                                            &problem);
    if (!problem.empty()) {
      *refusal = "the package list \"" + path + "\", line " + std::to_string(line) + ", names \"" +
                 recordName + "\": " + problem;
      return false;
    }
    if (member) records->members.push_back({rel, path, line});
    else records->deletions.push_back(rel);
  }
  records->lists.emplace(relative, std::move(bytes));
  return true;
}

// Adds the target folders that a file below `relative` needs and that do
// not exist yet; false with `refusal` when a file or a link stands in the way.
bool noteFolders(const Plan& plan, const std::string& relative, std::set<std::string>* known,
                 std::vector<std::string>* missing, std::string* refusal) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string folder = relative.substr(0, slash);
    if (!known->insert(folder).second) continue;
    FileState state;
    if (!plan.targetFolder) {
      missing->push_back(folder);
      continue;
    }
    if (int e = stateBelow(plan.targetFolder->get(), folder, &state); e != 0 && e != ENOENT) {
      // Its parent was checked first; only a race brings this.
      *refusal = describeError("cannot look at the target folder", plan.target.host + "/" + folder, e);
      return false;
    }
    if (!state.exists) {
      missing->push_back(folder);
    } else if (state.isSymlink) {
      *refusal = "a symlink stands in the target where the folder \"" + plan.target.host + "/" + folder +
                 "\" must go; it is never followed";
      return false;
    } else if (!state.isFolder) {
      *refusal = "a file stands in the target where the folder \"" + folder + "\" must go";
      return false;
    }
  }
  return true;
}

// Maps the entry's folders to the host and opens them, once; false with the
// plan refused.
bool openFolders(Plan* plan) {
  if (mapToHostPath(plan->source.windows.c_str(), &plan->source.host) == 0) {
    plan->refusal = "the source \"" + plan->source.windows + "\" has no place on this host";
    return false;
  }
  if (mapToHostPath(plan->target.windows.c_str(), &plan->target.host) == 0) {
    plan->refusal = "the target \"" + plan->target.windows + "\" has no place on this host";
    return false;
  }
  auto source = std::make_shared<Fd>();
  if (int e = openFolderAt(plan->source.host, source.get())) {
    plan->refusal = e == ENOENT || e == ENOTDIR
                        ? "the source folder \"" + plan->source.host + "\" is missing"
                        : describeError("cannot open the source folder", plan->source.host, e);
    return false;
  }
  plan->sourceFolder = source;
  const FileState targetState = stateOfPath(plan->target.host);
  if (targetState.exists && !targetState.isFolder) {
    plan->refusal = "the target \"" + plan->target.host + "\" is not a folder";
    return false;
  }
  if (targetState.exists) {
    auto target = std::make_shared<Fd>();
    if (int e = openFolderAt(plan->target.host, target.get())) {
      plan->refusal = describeError("cannot open the target folder", plan->target.host, e);
      return false;
    }
    plan->targetFolder = target;
  }
  const std::string realSource = realPathOf(*plan->sourceFolder);
  const std::string realTarget = plan->targetFolder ? realPathOf(*plan->targetFolder) : realTargetOf(plan->target.host);
  if (isBelowOrSame(realTarget, realSource) || isBelowOrSame(realSource, realTarget)) {
    plan->refusal = "the source and the target folders overlap";
    return false;
  }
  return true;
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
bool digestBelow(int root, const std::string& relative, ksnmanifest::FileDigest* digest) {
  Fd fd;
  if (openBelow(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &fd) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  ksnmanifest::ContentHasher hasher;
  std::vector<unsigned char> buffer(1u << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  *digest = hasher.finish();
  return true;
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
  bool found = false;
  std::string problem;
  if (!readPlacedFiles(paths, plan->entry, plan->identity, plan->target.windows, &placed, &found,
                       &problem)) {
    plan->warnings.push_back("the files the source dropped are kept: " + problem);
    return true;
  }
  for (const auto& [relative, digest] : placed) {
    // The level file goes only with a level file of the source, and a file
    // the source still offers (or a package list deletes) is not dropped.
    if (relative == kLevelFileName || inSource.count(relative) != 0 || deleted.count(relative) != 0) {
      continue;
    }
    FileState inSourceNow;
    const int sourceError = stateBelow(plan->sourceFolder->get(), relative, &inSourceNow);
    // Something of that name below the source (outside the walk, or no
    // regular file): not dropped.
    if (sourceError == 0 ? inSourceNow.exists : sourceError != ENOENT) continue;
    FileState there;
    const int targetError = stateBelow(plan->targetFolder->get(), relative, &there);
    if ((targetError == 0 && !there.exists) || targetError == ENOENT) continue;  // gone already
    ksnmanifest::FileDigest now;
    if (targetError != 0 || !there.isFile || there.isSymlink ||
        !digestBelow(plan->targetFolder->get(), relative, &now)) {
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
        {relative, plan->target.host + "/" + relative, there.size, DeletionReason::Dropped});
  }
  return true;
}

// The files the entry's flags name: the walk's and the package lists'
// members, then the deletions; false with the plan refused.
// The package lists' members as candidates beside the walk's; false with
// the plan refused. `seen` holds every candidate's name; the names of links
// and special files go to `notFiles`.
bool addPackageMembers(Plan* plan, const PackageRecords& records, std::set<std::string>* seen,
                       std::vector<Candidate>* candidates, std::vector<std::string>* notFiles) {
  for (const PackageMember& listed : records.members) {
    const std::string& member = listed.relative;
    if (member == kLevelFileName || !seen->insert(member).second) continue;
    FileState state;
    const int e = stateBelow(plan->sourceFolder->get(), member, &state);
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
    FileState state;
    if (int e = stateBelow(plan->targetFolder->get(), gone, &state); e != 0) {
      plan->refusal = "\"" + plan->target.host + "/" + gone + "\" is to be deleted, but its path " +
                      (e == ELOOP ? "passes through a symlink, which is never followed"
                                  : "is not a path of folders in the target");
      return false;
    }
    if (!state.exists) continue;
    if (!state.isFile && !state.isSymlink) {
      plan->refusal = "\"" + gone + "\" is to be deleted but is not a file in the target";
      return false;
    }
    plan->deletions.push_back({gone, plan->target.host + "/" + gone, state.size, DeletionReason::Listed});
  }
  return true;
}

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
      if (!readPackageList(*plan, name, &records, &plan->refusal)) return false;
    }
  }
  std::set<std::string> seen;
  for (const Candidate& c : *candidates) seen.insert(c.relative);
  if (!addPackageMembers(plan, records, &seen, candidates, &notFiles)) return false;
  if (!refuseSkippedOfSignedSource(plan, notFiles)) return false;
  for (Candidate& c : *candidates) {
    auto list = records.lists.find(c.relative);
    if (list != records.lists.end()) c.bytes = list->second;
  }
  if (!planListedDeletions(plan, records.deletions, seen)) return false;
  if (plan->removeDropped && entry->getFileDriven() != 0) {
    std::set<std::string> deleted;
    for (const FileDeletion& d : plan->deletions) deleted.insert(d.relative);
    if (!planDroppedFiles(plan, seen, deleted)) return false;
  }
  return true;
}

// Why a file the target has is replaced by the candidate, or nothing when
// it stays.
std::optional<CopyReason> reasonToReplace(const Plan& plan, const Candidate& c, const FileState& target,
                                          const WIN32_FIND_DATAA& sourceRecord,
                                          const WIN32_FIND_DATAA& targetRecord, bool isDamaged,
                                          bool backlevel) {
  const int32_t order = compareLastWriteTime(sourceRecord, targetRecord);
  if (c.isLevelFile && plan.level == LevelOutcome::Differs) return CopyReason::LevelFile;
  if (isDamaged && !target.isSymlink) return CopyReason::Damaged;
  if (target.isSymlink) return CopyReason::Symlink;
  if (order > 0) return CopyReason::Newer;
  if (order < 0 && backlevel) return CopyReason::Older;
  if (fileSizeDifference(&sourceRecord, &targetRecord) != 0) return CopyReason::SizeDiffers;
  return std::nullopt;
}

// Compares every candidate with its target: what is copied, why, and the
// folders it needs; false with the plan refused.
// A file in `damaged` (a repair's) is copied whatever its time, size or
// level; with `onlyDamaged` (the same level, unforced) nothing else is.
bool compareWithTarget(Plan* plan, PiUpEntry* entry, const std::vector<Candidate>& candidates,
                       const std::set<std::string>& damaged, bool onlyDamaged) {
  const bool backlevel = entry->getBacklevel() != 0;
  std::set<std::string> knownFolders;
  if (!plan->targetFolder) plan->newFolders.push_back("");  // the target folder itself
  for (const Candidate& c : candidates) {
    FileState target = c.target;
    if (!c.targetKnown && plan->targetFolder) {
      if (int e = stateBelow(plan->targetFolder->get(), c.relative, &target); e != 0) target = {};
    }
    WIN32_FIND_DATAA sourceRecord = findDataOf(c.source);
    FileCopy copy;
    const bool isDamaged = damaged.count(c.relative) != 0;
    if (onlyDamaged && !isDamaged) continue;
    if (!target.exists) {
      copy.reason = CopyReason::Missing;
      entry->countNewFile(&sourceRecord);
    } else {
      if (!target.isFile && !target.isSymlink) {
        plan->refusal = "something that is not a file stands in the target where \"" +
                        c.relative + "\" must go";
        return false;
      }
      WIN32_FIND_DATAA targetRecord = findDataOf(target);
      std::optional<CopyReason> reason =
          reasonToReplace(*plan, c, target, sourceRecord, targetRecord, isDamaged, backlevel);
      if (!reason) continue;
      copy.reason = *reason;
      entry->countReplacedFile(&sourceRecord, &targetRecord);
      copy.replaces = true;
    }
    if (c.isLevelFile && copy.reason != CopyReason::Damaged) copy.reason = CopyReason::LevelFile;
    if (!noteFolders(*plan, c.relative, &knownFolders, &plan->newFolders, &plan->refusal)) return false;
    copy.relative = c.relative;
    copy.sourcePath = plan->source.host + "/" + c.relative;
    copy.targetPath = plan->target.host + "/" + c.relative;
    copy.size = c.source.size;
    copy.modifiedSeconds = c.source.modifiedSeconds;
    copy.modifiedNanoseconds = c.source.modifiedNanoseconds;
    copy.mode = c.source.mode;
    copy.bytes = c.bytes;
    plan->bytesToCopy += copy.size;
    plan->spaceNeeded += (copy.size + kBlock - 1) / kBlock * kBlock;
    plan->copies.push_back(std::move(copy));
  }
  return true;
}

// The files of the target that the record of placed files says are not
// what an update put there (changed or missing); false with the plan
// refused when the record cannot be read.
bool planRepair(Plan* plan, std::set<std::string>* damaged) {
  const TargetCheck check = checkRecordedTarget(plan->entry, plan->identity, plan->target.windows);
  if (!check.problem.empty()) {
    plan->refusal = "nothing can be repaired: " + check.problem;
    return false;
  }
  if (!check.recorded) {
    plan->warnings.push_back("no update of this entry has recorded its files yet: nothing is known to repair");
  }
  for (const TargetDifference& d : check.differences) damaged->insert(d.relative);
  return true;
}

void planEntry(Plan* plan, PiUpEntry* entry, const std::vector<std::string>& packageLists,
               bool force) {
  if (!openFolders(plan)) return;
  // Known before anything may stop the plan, so that every plan tells it.
  plan->spaceFree = freeSpaceAt(plan->target.host);
  // A source that must be signed is believed in nothing before its manifest,
  // and is all there or not at all.
  if (plan->signature.required && (!verifyPlanSource(plan) || !checkManifestFilesPresent(plan))) {
    if (!plan->signature.verified) plan->level = LevelOutcome::SignatureRefused;
    return;
  }
  std::optional<Candidate> level;
  if (!planLevel(plan, &level)) return;
  if (plan->level == LevelOutcome::NotChecked) plan->level = LevelOutcome::NoLevelFile;
  std::set<std::string> damaged;
  if (plan->repair && !planRepair(plan, &damaged)) return;
  // The same level ends the plan, but never for a signed source: a file its
  // manifest names and the target lacks is fetched whatever the level says.
  // A repair goes on to put back what is damaged, and only that.
  const bool sameLevel = plan->level == LevelOutcome::SameLevel && !force && plan->manifest == nullptr;
  if (sameLevel && !plan->repair) return;
  std::vector<Candidate> candidates;
  if (!collectCandidates(plan, entry, packageLists, &candidates)) return;
  if (level) candidates.push_back(std::move(*level));
  std::set<std::string> offered;
  for (const Candidate& c : candidates) {
    if (damaged.count(c.relative) != 0) offered.insert(c.relative);
  }
  for (const std::string& relative : damaged) {
    if (offered.count(relative) == 0) {
      plan->warnings.push_back("\"" + relative + "\" is damaged, but the source no longer offers it: "
                               "it cannot be repaired");
    }
  }
  if (sameLevel) plan->deletions.clear();  // a repair at the same level only puts files back
  if (!compareWithTarget(plan, entry, candidates, damaged, sameLevel)) return;
  if (plan->manifest != nullptr && !checkPlanAgainstManifest(plan)) return;
  // Parents before children, so that creating them in order never skips one.
  std::sort(plan->newFolders.begin(), plan->newFolders.end());
  // The library's totals count the files that come and change; a deletion
  // gives its bytes back, so the net total counts it too.
  int64_t deletedBytes = 0;
  for (const FileDeletion& gone : plan->deletions) deletedBytes += static_cast<int64_t>(gone.size);
  plan->netByteTotal = entry->getNetByteTotal() - deletedBytes;
  plan->fullByteTotal = entry->getFullByteTotal();
  if (plan->spaceNeeded > plan->spaceFree) {
    plan->refusal = "the target needs " + std::to_string(plan->spaceNeeded) +
                    " bytes of free space and has " + std::to_string(plan->spaceFree);
  }
}

}  // namespace

Plan makePlan(int32_t entryNumber, bool force, bool repair) {
  Plan plan;
  plan.entry = entryNumber;
  plan.forced = force;
  plan.repair = repair;
  if (entryNumber < 1 || entryNumber > kMaxEntryNumber) {
    plan.level = LevelOutcome::NoSuchEntry;
    plan.refusal = "there is no entry number " + std::to_string(entryNumber);
    return plan;
  }
  PiUpEntry entry;
  entry.setEntryNumber(entryNumber);
  std::vector<std::string> packageLists;
  {
    // What the store holds of the entry, read as one snapshot and at once:
    // the walk that follows may take long and must not hold the store.
    StoreTransaction read(StoreTransaction::kRead);
    entry.loadAll(entryNumber);
    plan.attributes = entry.readAttributes(entryNumber);
    plan.signature.required = entry.readRequireSignature(entryNumber) != 0;
    plan.signature.signedName = entry.readSignedName(entryNumber).text;
    plan.signature.signaturesRequired = static_cast<uint32_t>(entry.readSignaturesRequired(entryNumber));
    plan.signature.freshnessHours = static_cast<uint32_t>(entry.readFreshnessHours(entryNumber));
    plan.held = entry.readHeld(entryNumber) != 0;
    plan.removeDropped = entry.readRemoveDropped(entryNumber) != 0;
    plan.identity = entryIdentityText(entry.readIdentity(entryNumber));
    for (int32_t p = 1; p <= kMaxPackageFiles; ++p) {
      ConfigString name = entry.readPackageFile(p, entryNumber);
      if (name == notFoundText) break;
      packageLists.push_back(name.text);
    }
    read.commit();
    if (read.failed()) {
      plan.refusal = "the configuration store cannot be read";
      return plan;
    }
  }
  if (!(entry.getStatus() == inUseText)) {
    plan.level = LevelOutcome::NoSuchEntry;
    plan.refusal = "entry " + std::to_string(entryNumber) + " is not in use";
    return plan;
  }
  plan.description = entry.getDescription().text;
  plan.source.windows = entry.getSource().text;
  plan.target.windows = entry.getTarget().text;
  planEntry(&plan, &entry, packageLists, force);
  if (plan.refused()) {
    plan.copies.clear();
    plan.deletions.clear();
    plan.newFolders.clear();
  }
  return plan;
}

std::string entryIdentityText(const ConfigString& stored) {
  return stored == notFoundText ? std::string() : stored.text;
}

bool entryIsHeld(int32_t entry) {
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  const bool held = keyword.readHeld(entry) != 0;
  read.commit();
  return held && !read.failed();
}

std::vector<int32_t> entriesInUse(bool* storeFailed) {
  std::vector<int32_t> numbers;
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  for (int32_t n = 1; n <= kMaxEntryNumber; ++n) {
    if (keyword.readStatus(n) == inUseText) numbers.push_back(n);
  }
  read.commit();
  if (storeFailed != nullptr) *storeFailed = read.failed();
  return numbers;
}

}  // namespace update
