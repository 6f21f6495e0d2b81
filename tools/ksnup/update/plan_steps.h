// The steps of planning an update, shared by the files that take them: the
// candidate file that one step hands to the next, and each step planEntry
// takes in turn. Internal to the planner; callers use plan.h.
#ifndef KSNUP_TOOLS_UPDATE_PLAN_STEPS_H_
#define KSNUP_TOOLS_UPDATE_PLAN_STEPS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ksnup/update_entry.h"
#include "update/file_work.h"
#include "update/update_types.h"

namespace update {

// Files the plan reads whole to decide: a level file holds six bytes that
// count, a package list a line per file.
inline constexpr std::size_t kLongestLevelFile = 1u << 20;
inline constexpr std::size_t kLongestPackageList = 64u << 20;

struct Candidate {
  std::string relative;  // '/'-separated, below source and target
  FileState source;
  bool isLevelFile = false;
  bool targetKnown = false;  // the walk looked the target up already
  FileState target;
  std::shared_ptr<const std::string> bytes;  // read by the plan, staged from here
};

// Whether the path `inner` is `outer` or lies below it.
bool isBelowOrSame(const std::string& inner, const std::string& outer);

// Maps the entry's folders to the host and opens them, once; false with the
// plan refused.
bool openFolders(Plan* plan);

// The source's level file, read once, and what the level check says; false
// with the plan refused. `level` gets the candidate that copies it.
bool planLevel(Plan* plan, std::optional<Candidate>* level);

// The files the entry's flags name: the walk's and the package lists'
// members, then the deletions; false with the plan refused.
bool collectCandidates(Plan* plan, PiUpEntry* entry, const std::vector<std::string>& packageLists,
                       std::vector<Candidate>* candidates);

// Compares every candidate with its target: what is copied, why, and the
// folders it needs; false with the plan refused.
// A file in `damaged` (a repair's) is copied whatever its time, size or
// level; with `onlyDamaged` (the same level, unforced) nothing else is.
bool compareWithTarget(Plan* plan, PiUpEntry* entry, const std::vector<Candidate>& candidates,
                       const std::set<std::string>& damaged, bool onlyDamaged);

// The files of the target that the record of placed files says are not
// what an update put there (changed or missing); false with the plan
// refused when the record cannot be read.
bool planRepair(Plan* plan, std::set<std::string>* damaged);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PLAN_STEPS_H_
