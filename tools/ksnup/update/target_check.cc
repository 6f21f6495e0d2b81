// Hashing a target again and comparing it with the record of placed files.
#include "target_check.h"

#include <sys/stat.h>

#include <algorithm>

#include "ksnup/host_path.h"
#include "ksnup/update_entry.h"
#include "file_ops.h"
#include "placed_files.h"

namespace update {

// Compares the files a target holds now with the sizes and hashes recorded for them. The entry
// number, the store, the mapping to a host folder and the record are checked in that order, and a
// failure at one of them sets the problem and returns before a target file is examined. Then an
// lstat pass sorts out missing and non-regular files, the rest are hashed in one batch, and the
// differences of both passes end up in one sorted list.
TargetCheck checkTarget(int32_t entry) {
  TargetCheck check;
  check.entry = entry;
  if (entry < 1 || entry > 99) {
    check.problem = "there is no entry number " + std::to_string(entry);
    return check;
  }
  {
    PiUpKeyword keyword(0);
    StoreTransaction read(StoreTransaction::kRead);
    const bool inUse = keyword.readStatus(entry) == inUseText;
    check.targetWindows = keyword.readTarget(entry).text;
    read.commit();
    // Asked before inUse is looked at, because a failed read could otherwise be reported as an
    // entry that is not in use.
    if (read.failed()) {
      check.problem = "the configuration store cannot be read";
      return check;
    }
    if (!inUse) {
      check.problem = "entry " + std::to_string(entry) + " is not in use";
      return check;
    }
  }
  if (mapToHostPath(check.targetWindows.c_str(), &check.target) == 0) {
    check.problem = "the target \"" + check.targetWindows + "\" has no place on this host";
    return check;
  }
  const JournalPaths paths = journalPaths();
  PlacedFiles placed;
  if (paths.folder.empty() ||
      !readPlacedFiles(paths, entry, check.targetWindows, &placed, &check.recorded, &check.problem)) {
    if (check.problem.empty()) check.problem = "the state folder cannot be found";
    return check;
  }
  std::vector<std::string> hostPaths;
  std::vector<const std::pair<const std::string, ksnmanifest::FileDigest>*> recorded;
  for (const auto& file : placed) {
    const std::string path = check.target + "/" + file.first;
    struct stat st;
    // lstat does not follow links, so a symbolic link in a file's place is reported as changed
    // even when it points to identical contents.
    if (::lstat(path.c_str(), &st) != 0) {
      check.differences.push_back({file.first, "missing", "is not in the target"});
    } else if (!S_ISREG(st.st_mode)) {
      check.differences.push_back({file.first, "changed", "is no longer a regular file"});
    } else {
      hostPaths.push_back(path);
      // Pushed together with the path, so index i means the same file in both vectors. The
      // pointers lead into placed, which must stay unchanged until the comparison ends.
      recorded.push_back(&file);
    }
  }
  const std::vector<ksnmanifest::Result<ksnmanifest::FileDigest>> measured =
      ksnmanifest::hashFiles(hostPaths);
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const auto& [relative, want] = *recorded[i];
    if (!measured[i].ok()) {
      check.differences.push_back({relative, "changed", measured[i].failure().detail});
    } else if (measured[i].value().size != want.size) {
      // The size is compared before the hash because it explains more: 120 bytes found against 100
      // recorded gives "has 120 bytes; the update put 100".
      check.differences.push_back({relative, "changed",
                                   "has " + std::to_string(measured[i].value().size) +
                                       " bytes; the update put " + std::to_string(want.size)});
    } else if (!(measured[i].value().hash == want.hash)) {
      check.differences.push_back({relative, "changed", "its contents differ from what the update put there"});
    }
  }
  // Counts the whole record, including files found missing or no longer regular.
  check.filesChecked = placed.size();
  std::sort(check.differences.begin(), check.differences.end(),
            [](const TargetDifference& a, const TargetDifference& b) { return a.relative < b.relative; });
  return check;
}

}  // namespace update
