// Hashing a target again and comparing it with the record of placed files.
#include "target_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ksnup/host_path.h"
#include "ksnup/update_entry.h"
#include "file_ops.h"
#include "folder_tree.h"
#include "parallel.h"
#include "plan.h"
#include "placed_files.h"

namespace update {

TargetCheck checkTarget(int32_t entry) {
  TargetCheck check;
  check.entry = entry;
  std::string identity;
  if (entry < 1 || entry > 99) {
    check.problem = "there is no entry number " + std::to_string(entry);
    return check;
  }
  {
    PiUpKeyword keyword(0);
    StoreTransaction read(StoreTransaction::kRead);
    const bool inUse = keyword.readStatus(entry) == inUseText;
    check.targetWindows = keyword.readTarget(entry).text;
    identity = entryIdentityText(keyword.readIdentity(entry));
    read.commit();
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
      !readPlacedFiles(paths, entry, identity, check.targetWindows, &placed, &check.recorded,
                       &check.problem)) {
    if (check.problem.empty()) check.problem = "the state folder cannot be found";
    return check;
  }
  if (placed.empty()) return check;
  Fd target;
  if (int e = openFolderAt(check.target, &target)) {
    check.problem = describeError("cannot open the target folder", check.target, e);
    return check;
  }
  // Every recorded file is looked at below the target's descriptor without
  // following a link, and hashed side by side.
  std::vector<const std::pair<const std::string, ksnmanifest::FileDigest>*> files;
  for (const auto& file : placed) files.push_back(&file);
  std::vector<std::optional<TargetDifference>> found(files.size());
  forEachInParallel(files.size(), workersFor(files.size()), [&](std::size_t i) {
    const auto& [relative, want] = *files[i];
    Fd fd;
    const int e = openBelow(target.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &fd);
    struct stat st {};
    if (e == ENOENT) {
      found[i] = TargetDifference{relative, "missing", "is not in the target"};
    } else if (e == ELOOP) {
      found[i] = TargetDifference{relative, "changed", "is a symlink or lies below one"};
    } else if (e != 0 || ::fstat(fd.get(), &st) != 0) {
      found[i] = TargetDifference{relative, "changed", std::string("cannot be read: ") + std::strerror(e != 0 ? e : errno)};
    } else if (!S_ISREG(st.st_mode)) {
      found[i] = TargetDifference{relative, "changed", "is no longer a regular file"};
    } else {
      ksnmanifest::ContentHasher hasher;
      static thread_local std::vector<unsigned char> buffer(1u << 20);
      for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          found[i] = TargetDifference{relative, "changed", std::string("cannot be read: ") + std::strerror(errno)};
          return true;
        }
        if (n == 0) break;
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
      }
      const ksnmanifest::FileDigest measured = hasher.finish();
      if (measured.size != want.size) {
        found[i] = TargetDifference{relative, "changed",
                                    "has " + std::to_string(measured.size) + " bytes; the update put " +
                                        std::to_string(want.size)};
      } else if (!(measured.hash == want.hash)) {
        found[i] = TargetDifference{relative, "changed", "its contents differ from what the update put there"};
      }
    }
    return true;
  });
  for (std::optional<TargetDifference>& difference : found) {
    if (difference) check.differences.push_back(std::move(*difference));
  }
  check.filesChecked = placed.size();
  std::sort(check.differences.begin(), check.differences.end(),
            [](const TargetDifference& a, const TargetDifference& b) { return a.relative < b.relative; });
  return check;
}

}  // namespace update
