// Hashing a target again and comparing it with the record of placed files.
#include "update/target_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ksnup/host_path.h"
#include "ksnup/update_entry.h"
#include "update/file_work.h"
#include "update/parallel.h"
#include "update/plan.h"
#include "update/placed_files.h"

namespace update {

namespace {

// The entry's target and identity from the store; false with the check's
// problem set when the entry cannot be checked.
bool readEntry(TargetCheck* check, std::string* identity) {
  // Numbers outside 1 to 99 are turned away before the store is opened, so the keyword calls below
  // get only numbers in that range.
  if (check->entry < 1 || check->entry > 99) {
    check->problem = "there is no entry number " + std::to_string(check->entry);
    return false;
  }
  PiUpKeyword keyword(0);
  // Status, target and identity are read inside one transaction so that they belong together.
  StoreTransaction read(StoreTransaction::kRead);
  const bool inUse = keyword.readStatus(check->entry) == inUseText;
  check->targetWindows = keyword.readTarget(check->entry).text;
  *identity = entryIdentityText(keyword.readIdentity(check->entry));
  read.commit();
  // The failure is tested before `inUse`, because a failed read could otherwise be reported as an
  // entry that is not in use.
  if (read.failed()) {
    check->problem = "the configuration store cannot be read";
    return false;
  }
  if (!inUse) {
    check->problem = "entry " + std::to_string(check->entry) + " is not in use";
    return false;
  }
  return true;
}

// How the file `relative` below the target differs from what was placed
// there; nothing when it matches. Opened without following a link.
std::optional<TargetDifference> differenceOf(int target, const std::string& relative,
                                             const PlacedDigest& want) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO now stands in the file's place,
  // and O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  Result<Fd> opened = openBelow(target, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  const int e = errorOf(opened);
  const Fd fd = opened ? std::move(*opened) : Fd();
  struct stat st {};
  // A missing parent folder gives ENOENT as well, so its files are reported as missing too.
  if (e == ENOENT) return TargetDifference{relative, "missing", "is not in the target"};
  if (e == ELOOP) return TargetDifference{relative, "changed", "is a symlink or lies below one"};
  // fstat is skipped when the open failed, as `fd` is then empty. The message takes the open's
  // error if there is one and otherwise the errno that fstat left.
  if (e != 0 || kernel().fstat(fd.get(), &st) != 0) {
    return TargetDifference{relative, "changed", std::string("cannot be read: ") + std::strerror(e != 0 ? e : errno)};
  }
  if (!S_ISREG(st.st_mode)) return TargetDifference{relative, "changed", "is no longer a regular file"};
  PlacedDigest measured;
  // Measured with the kind of hash in the record, since hashes of different kinds could not be
  // compared.
  if (int e = measureOpenFile(fd.get(), want.kind, &measured)) {
    return TargetDifference{relative, "changed", std::string("cannot be read: ") + std::strerror(e)};
  }
  // Size goes first because it gives the more telling message: 10 bytes found where 12 were placed
  // is reported with both numbers.
  if (measured.size != want.size) {
    return TargetDifference{relative, "changed",
                            "has " + std::to_string(measured.size) + " bytes; the update put " +
                                std::to_string(want.size)};
  }
  if (!(measured.hash == want.hash)) {
    return TargetDifference{relative, "changed", "its contents differ from what the update put there"};
  }
  return std::nullopt;
}

}  // namespace

TargetCheck checkTarget(int32_t entry) {
  TargetCheck check;
  check.entry = entry;
  std::string identity;
  if (!readEntry(&check, &identity)) return check;
  return checkRecordedTarget(entry, identity, check.targetWindows);
}

TargetCheck checkRecordedTarget(int32_t entry, const std::string& identity,
                                const std::string& targetWindows) {
  TargetCheck check;
  check.entry = entry;
  check.targetWindows = targetWindows;
  // A return of 0 means the Windows path could not be mapped.
  if (mapToHostPath(check.targetWindows.c_str(), &check.target) == 0) {
    check.problem = "the target \"" + check.targetWindows + "\" has no place on this host";
    return check;
  }
  const JournalPaths paths = journalPaths();
  PlacedFiles placed;
  if (paths.folder.empty()) {
    check.problem = "the state folder cannot be found";
    return check;
  }
  const Result<bool> recorded = readPlacedFiles(paths, entry, identity, check.targetWindows, &placed);
  // A failure means the record could not be read; a false value is no failure and only leaves
  // `recorded` false.
  if (!recorded) {
    check.problem = recorded.failure().message();
    return check;
  }
  check.recorded = *recorded;
  // With nothing recorded, matches() is true although no file was looked at, so a caller has to
  // consult `recorded` or `filesChecked` to tell the cases apart. Returning before the folder is
  // opened also means that such an entry needs no existing target.
  if (placed.empty()) return check;
  const Result<Fd> target = openFolderAt(check.target);
  if (int e = errorOf(target)) {
    check.problem = describeError("cannot open the target folder", check.target, e);
    return check;
  }
  // Every recorded file is looked at below the target's descriptor without
  // following a link, and hashed side by side.
  std::vector<const std::pair<const std::string, PlacedDigest>*> files;
  // The pointers give the workers access by index and refer into `placed`, which must not change
  // until they are done.
  for (const auto& file : placed) files.push_back(&file);
  // Each file has its own slot, so the workers write their results without a lock.
  std::vector<std::optional<TargetDifference>> found(files.size());
  forEachInParallel(files.size(), workersFor(files.size()), [&](std::size_t i) {
    found[i] = differenceOf(target->get(), files[i]->first, files[i]->second);
    return true;
  });
  for (std::optional<TargetDifference>& difference : found) {
    if (difference) check.differences.push_back(std::move(*difference));
  }
  // Set only after the comparison ran; the early returns above leave it at 0.
  check.filesChecked = placed.size();
  std::sort(check.differences.begin(), check.differences.end(),
            [](const TargetDifference& a, const TargetDifference& b) { return a.relative < b.relative; });
  return check;
}

}  // namespace update
