// The decisions per file: each candidate compared with what the target
// holds, why it is copied, the folders it needs, the bytes and the space
// it takes; and, for a repair, the files the record of placed files says
// are damaged.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ksnup/engine.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "update/file_work.h"
#include "update/plan_steps.h"
#include "update/target_check.h"

namespace update {
namespace {

constexpr uint64_t kBlock = 4096;

// Adds the target folders that a file below `relative` needs and that do
// not exist yet; false with `refusal` when a file or a link stands in the way.
bool noteFolders(const Plan& plan, const std::string& relative, std::set<std::string>* known,
                 std::vector<std::string>* missing, std::string* refusal) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string folder = relative.substr(0, slash);
    if (!known->insert(folder).second) continue;
    if (!plan.targetFolder) {
      missing->push_back(folder);
      continue;
    }
    const Result<FileState> looked = stateBelow(plan.targetFolder->get(), folder);
    if (int e = errorOf(looked); e != 0 && e != ENOENT) {
      // Its parent was checked first; only a race brings this.
      *refusal = describeError("cannot look at the target folder", plan.target.host + "/" + folder, e);
      return false;
    }
    const FileState state = looked ? *looked : FileState{};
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

}  // namespace

bool compareWithTarget(Plan* plan, PiUpEntry* entry, const std::vector<Candidate>& candidates,
                       const std::set<std::string>& damaged, bool onlyDamaged) {
  const bool backlevel = entry->getBacklevel() != 0;
  std::set<std::string> knownFolders;
  if (!plan->targetFolder) plan->newFolders.push_back("");  // the target folder itself
  for (const Candidate& c : candidates) {
    FileState target = c.target;
    if (!c.targetKnown && plan->targetFolder) {
      // A way through a link or a file is refused below, where the folders
      // are noted; a file that cannot be looked at is not missing: taken for
      // one, it would be copied as new and the plan's figures would be wrong.
      const Result<FileState> looked = stateBelow(plan->targetFolder->get(), c.relative);
      if (int e = errorOf(looked)) {
        if (e != ELOOP && e != ENOTDIR) {
          plan->refusal = describeError("cannot look at the target file", plan->target.host + "/" + c.relative, e);
          return false;
        }
        target = {};
      } else {
        target = *looked;
      }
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

}  // namespace update
