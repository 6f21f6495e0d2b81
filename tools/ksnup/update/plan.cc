// The planner: the entry's attributes, the level check, the source walk or
// the package lists, and the comparison of every candidate with the target.
#include "plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "file_ops.h"
#include "ksnup/engine.h"
#include "ksnup/host_path.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "package_list_file.h"
#include "source_signature.h"
#include "tools/ksnup/manifest/source_tree.h"

namespace update {
namespace {

constexpr int32_t kMaxEntryNumber = 99;
constexpr int32_t kMaxPackageFiles = 99;
constexpr uint64_t kBlock = 4096;

struct Candidate {
  std::string relative;  // '/'-separated, below source and target
  FileState source;
  bool isLevelFile = false;
  bool targetKnown = false;  // the walk looked the target up already
  FileState target;
};

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool isBelowOrSame(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  std::string prefix = outer == "/" ? "/" : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// Walks the source folder (and its subfolders when asked) beside the target
// folder, collecting the regular files with the state of their target; what
// cannot be updated goes to `skipped`. Subfolders of the top folder are
// walked by a few threads at once; the results come back in name order.
class SourceWalk {
 public:
  explicit SourceWalk(bool subFolders) : subFolders_(subFolders) {}

  // Empty, or why the source cannot be walked.
  std::string walk(const std::string& source, const std::string& target,
                   std::vector<Candidate>* out, std::vector<std::string>* skipped) {
    Fd sourceFd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sourceFd.valid()) return describeError("cannot list the source folder", source, errno);
    Fd targetFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Result top;
    std::vector<std::string> folders;
    walkFolder(sourceFd.get(), targetFd.get(), "", &top, &folders);
    std::vector<Result> results(folders.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1)) {
        std::vector<std::string> below{folders[i]};
        while (!below.empty()) {
          std::string relative = below.back();
          below.pop_back();
          Fd folder(::openat(sourceFd.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (!folder.valid()) {
            if (results[i].problem.empty()) {
              results[i].problem =
                  describeError("cannot list the source folder", source + "/" + relative, errno);
            }
            continue;
          }
          Fd beside(targetFd.valid() ? ::openat(targetFd.get(), relative.c_str(),
                                                O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                     : -1);
          walkFolder(folder.get(), beside.get(), relative, &results[i], &below);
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
    std::string problem;
  };

  // One folder: its files go to `result`, its subfolders to `folders`.
  void walkFolder(int sourceFd, int targetFd, const std::string& relative, Result* result,
                  std::vector<std::string>* folders) {
    struct stat self;
    if (::fstat(sourceFd, &self) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!visited_.insert({self.st_dev, self.st_ino}).second) {
        result->skipped.push_back(relative + ": a folder reached a second time through a link");
        return;
      }
    }
    DIR* dir = ::fdopendir(::dup(sourceFd));
    if (dir == nullptr) {
      result->problem = describeError("cannot list the source folder", relative, errno);
      return;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      std::string rel = relative.empty() ? std::string(name) : relative + "/" + name;
      if (std::strchr(name, '\\') != nullptr) {
        result->skipped.push_back(rel + ": the name holds a backslash, which a Windows path cannot carry");
        continue;
      }
      if (relative.empty() && std::strcmp(name, kLevelFileName) == 0) continue;  // the level check's
      // The signed manifest and its signature vouch for the files; they are
      // none of them.
      if (relative.empty() && ksnmanifest::isManifestOwnFile(name)) continue;
      FileState state = stateAt(sourceFd, name);
      if (state.isFolder) {
        if (subFolders_) folders->push_back(rel);
      } else if (state.isFile) {
        Candidate c{rel, state, false, true, {}};
        if (targetFd >= 0) c.target = stateAt(targetFd, name);
        result->files.push_back(std::move(c));
      } else {
        result->skipped.push_back(rel + ": not a regular file");
      }
      errno = 0;
    }
    if (errno != 0) result->problem = describeError("cannot list the source folder", relative, errno);
    ::closedir(dir);
  }

  bool subFolders_;
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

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

struct PackageRecords {
  std::vector<std::string> members;    // relative
  std::vector<std::string> deletions;  // relative
};

// Reads one package list of the source; false with `refusal` set when it
// is refused.
bool readPackageList(Plan& plan, const std::string& listName, PackageRecords* records,
                     std::string* refusal) {
  std::string problem;
  std::string relative = relativeOfPackageName(plan.sourceWindows, plan.source, listName, &problem);
  if (!problem.empty()) {
    *refusal = "the package list name \"" + listName + "\" is refused: " + problem;
    return false;
  }
  const std::string path = plan.source + "/" + relative;
  // A signed source's list is believed only when it is the one the
  // publisher signed: its DLTF records delete target files.
  if (plan.manifest != nullptr && !checkSourceFileBeforeUse(&plan, relative)) {
    *refusal = plan.refusal;
    return false;
  }
  // O_NONBLOCK: a pipe put in the list's place must not hang the update.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    *refusal = describeError("cannot open the package list", path, errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *refusal = "the package list \"" + path + "\" is not a regular file";
    return false;
  }
  std::string bytes;
  for (char block[65536];;) {
    const ssize_t got = ::read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *refusal = "the package list \"" + path + "\" could not be read to its end";
      return false;
    }
    if (got == 0) break;
    bytes.append(block, static_cast<std::size_t>(got));
  }
  PackageListReader reader(bytes, kPackageLineLimit);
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
  for (const auto& [line, record] : found) {
    const auto& [recordKind, recordName] = record;
    const bool member = recordKind == 1;
    std::string rel = relativeOfPackageName(member ? plan.sourceWindows : plan.targetWindows,
                                            member ? plan.source : plan.target, recordName,
                                            &problem);
    if (!problem.empty()) {
      *refusal = "the package list \"" + path + "\", line " + std::to_string(line) + ", names \"" +
                 recordName + "\": " + problem;
      return false;
    }
    (member ? records->members : records->deletions).push_back(rel);
  }
  return true;
}

// Adds the target folders that a file below `relative` needs and that do
// not exist yet; false with `refusal` when a file stands in the way.
bool noteFolders(const Plan& plan, const std::string& relative, std::set<std::string>* known,
                 std::vector<std::string>* missing, std::string* refusal) {
  std::vector<std::string> chain;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    chain.push_back(relative.substr(0, slash));
  }
  for (const std::string& folder : chain) {
    if (!known->insert(folder).second) continue;
    FileState state = stateOfPath(plan.target + "/" + folder);
    if (!state.exists) {
      missing->push_back(folder);
    } else if (!state.isFolder) {
      *refusal = "a file stands in the target where the folder \"" + folder + "\" must go";
      return false;
    }
  }
  return true;
}

void planEntry(Plan* plan, PiUpEntry* entry, const std::vector<std::string>& packageLists,
               bool force) {
  std::string problem;
  if (mapToHostPath(plan->sourceWindows.c_str(), &plan->source) == 0) {
    plan->refusal = "the source \"" + plan->sourceWindows + "\" has no place on this host";
    return;
  }
  if (mapToHostPath(plan->targetWindows.c_str(), &plan->target) == 0) {
    plan->refusal = "the target \"" + plan->targetWindows + "\" has no place on this host";
    return;
  }
  if (!stateOfPath(plan->source).isFolder) {
    plan->refusal = "the source folder \"" + plan->source + "\" is missing";
    return;
  }
  FileState targetState = stateOfPath(plan->target);
  if (targetState.exists && !targetState.isFolder) {
    plan->refusal = "the target \"" + plan->target + "\" is not a folder";
    return;
  }
  const std::string realSource = realPathOf(plan->source);
  const std::string realTarget = realPathOf(plan->target);
  if (isBelowOrSame(realTarget, realSource) || isBelowOrSame(realSource, realTarget)) {
    plan->refusal = "the source and the target folders overlap";
    return;
  }
  // A source that must be signed is believed in nothing before its manifest.
  if (plan->signature.required && !verifyPlanSource(plan)) return;

  // The level decides first.
  FileState sourceLevel = stateOfPath(plan->source + "/" + kLevelFileName);
  if (sourceLevel.exists) {
    if (plan->manifest != nullptr && !checkSourceFileBeforeUse(plan, kLevelFileName)) return;
    SourceTargetPaths paths{ConfigString(plan->sourceWindows), ConfigString(plan->targetWindows)};
    plan->levelResult = checkProductLevel(paths);
    switch (plan->levelResult) {
      case 0: plan->level = LevelOutcome::SameLevel; break;
      case 3: plan->level = LevelOutcome::Differs; break;
      case 2:
        plan->level = LevelOutcome::Malformed;
        plan->refusal = "a level file does not hold a level of the form V?R?M?";
        return;
      default:
        plan->level = LevelOutcome::Unreadable;
        plan->refusal = "the source's level file \"" + plan->source + "/" + kLevelFileName +
                        "\" cannot be read";
        return;
    }
    if (!sourceLevel.isFile) {
      plan->level = LevelOutcome::Unreadable;
      plan->refusal = "the source's level file is not a regular file";
      return;
    }
    if (plan->level == LevelOutcome::SameLevel && !force) return;
  }

  std::vector<Candidate> candidates;
  if (entry->getFileDriven() != 0) {
    SourceWalk walk(entry->getSubDirectory() != 0);
    if (std::string p = walk.walk(plan->source, plan->target, &candidates, &plan->skipped);
        !p.empty()) {
      plan->refusal = p;
      return;
    }
  }
  PackageRecords records;
  if (entry->getPkgDriven() != 0) {
    for (const std::string& name : packageLists) {
      if (!readPackageList(*plan, name, &records, &plan->refusal)) return;
    }
  }
  std::set<std::string> seen;
  for (const Candidate& c : candidates) seen.insert(c.relative);
  for (const std::string& member : records.members) {
    if (member == kLevelFileName || !seen.insert(member).second) continue;
    FileState state = stateOfPath(plan->source + "/" + member);
    if (!state.isFile) {
      plan->refusal = "the package list names \"" + member + "\", which the source lacks as a file";
      return;
    }
    candidates.push_back({member, state, false, false, {}});
  }
  std::sort(records.deletions.begin(), records.deletions.end());
  records.deletions.erase(std::unique(records.deletions.begin(), records.deletions.end()),
                          records.deletions.end());
  for (const std::string& gone : records.deletions) {
    if (seen.count(gone) != 0) {
      plan->refusal = "\"" + gone + "\" is both to be copied and to be deleted";
      return;
    }
    if (gone == kLevelFileName) {
      plan->refusal = "a package list deletes the level file";
      return;
    }
    FileState state = stateOfPath(plan->target + "/" + gone);
    if (!state.exists) continue;
    if (!state.isFile) {
      plan->refusal = "\"" + gone + "\" is to be deleted but is not a file in the target";
      return;
    }
    plan->deletions.push_back({gone, plan->target + "/" + gone, state.size});
  }
  if (sourceLevel.exists) candidates.push_back({kLevelFileName, sourceLevel, true, false, {}});

  const bool backlevel = entry->getBacklevel() != 0;
  std::set<std::string> knownFolders;
  if (!targetState.exists) plan->newFolders.push_back("");  // the target folder itself
  for (const Candidate& c : candidates) {
    const std::string targetPath = plan->target + "/" + c.relative;
    FileState target = c.targetKnown || !targetState.exists ? c.target : stateOfPath(targetPath);
    WIN32_FIND_DATAA sourceRecord = findDataOf(c.source);
    FileCopy copy;
    if (!target.exists) {
      copy.reason = CopyReason::Missing;
      entry->countNewFile(&sourceRecord);
    } else {
      if (!target.isFile) {
        plan->refusal = "something that is not a file stands in the target where \"" +
                        c.relative + "\" must go";
        return;
      }
      WIN32_FIND_DATAA targetRecord = findDataOf(target);
      const int32_t order = compareLastWriteTime(sourceRecord, targetRecord);
      if (c.isLevelFile && plan->level == LevelOutcome::Differs) {
        copy.reason = CopyReason::LevelFile;
      } else if (order > 0) {
        copy.reason = CopyReason::Newer;
      } else if (order < 0 && backlevel) {
        copy.reason = CopyReason::Older;
      } else if (fileSizeDifference(&sourceRecord, &targetRecord) != 0) {
        copy.reason = CopyReason::SizeDiffers;
      } else {
        continue;
      }
      entry->countReplacedFile(&sourceRecord, &targetRecord);
      copy.replaces = true;
    }
    if (c.isLevelFile) copy.reason = CopyReason::LevelFile;
    if (targetState.exists &&
        !noteFolders(*plan, c.relative, &knownFolders, &plan->newFolders, &plan->refusal)) {
      return;
    }
    if (!targetState.exists) {
      for (std::size_t slash = c.relative.find('/'); slash != std::string::npos;
           slash = c.relative.find('/', slash + 1)) {
        std::string folder = c.relative.substr(0, slash);
        if (knownFolders.insert(folder).second) plan->newFolders.push_back(folder);
      }
    }
    copy.relative = c.relative;
    copy.sourcePath = plan->source + "/" + c.relative;
    copy.targetPath = targetPath;
    copy.size = c.source.size;
    copy.modifiedSeconds = c.source.modifiedSeconds;
    copy.modifiedNanoseconds = c.source.modifiedNanoseconds;
    copy.mode = c.source.mode;
    plan->bytesToCopy += copy.size;
    plan->spaceNeeded += (copy.size + kBlock - 1) / kBlock * kBlock;
    plan->copies.push_back(std::move(copy));
  }
  if (plan->manifest != nullptr && !checkPlanAgainstManifest(plan)) return;
  // Parents before children, so that creating them in order never skips one.
  std::sort(plan->newFolders.begin(), plan->newFolders.end());
  plan->netByteTotal = entry->getNetByteTotal();
  plan->fullByteTotal = entry->getFullByteTotal();
  plan->spaceFree = freeSpaceAt(plan->target);
  if (plan->spaceNeeded > plan->spaceFree) {
    plan->refusal = "the target needs " + std::to_string(plan->spaceNeeded) +
                    " bytes of free space and has " + std::to_string(plan->spaceFree);
  }
}

}  // namespace

Plan makePlan(int32_t entryNumber, bool force) {
  Plan plan;
  plan.entry = entryNumber;
  plan.forced = force;
  if (entryNumber < 1 || entryNumber > kMaxEntryNumber) {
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
    plan.refusal = "entry " + std::to_string(entryNumber) + " is not in use";
    return plan;
  }
  plan.description = entry.getDescription().text;
  plan.sourceWindows = entry.getSource().text;
  plan.targetWindows = entry.getTarget().text;
  planEntry(&plan, &entry, packageLists, force);
  if (plan.refused()) {
    plan.copies.clear();
    plan.deletions.clear();
    plan.newFolders.clear();
  }
  return plan;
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
