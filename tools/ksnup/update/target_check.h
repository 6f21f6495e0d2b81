// Checking a target against the record of what its updates put there
// (placed_files.h): every recorded file is hashed again, side by side, and
// each one that is missing or whose size or hash differs is reported.
// Files the updates did not put there are not looked at.
#ifndef KSNUP_TOOLS_UPDATE_TARGET_CHECK_H_
#define KSNUP_TOOLS_UPDATE_TARGET_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace update {

struct TargetDifference {
  std::string relative;  // '/' between folders
  std::string kind;      // "changed" or "missing"
  std::string detail;    // what was found, in words
};

struct TargetCheck {
  int32_t entry = 0;
  std::string targetWindows;
  std::string target;     // the host folder
  bool recorded = false;  // an update has put files there
  std::size_t filesChecked = 0;
  std::vector<TargetDifference> differences;  // in path order
  std::string problem;  // the check could not be made; empty otherwise

  bool matches() const { return problem.empty() && differences.empty(); }
};

// Takes no lock and changes nothing.
TargetCheck checkTarget(int32_t entry);
// The same for an entry whose identity and target were read already (a
// plan's), so the store is not read again.
TargetCheck checkRecordedTarget(int32_t entry, const std::string& identity,
                                const std::string& targetWindows);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_TARGET_CHECK_H_
