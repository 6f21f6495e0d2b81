// Resolving an entry's folders: each mapped from its Windows form to the
// host and opened once, and refused when the two overlap, judged by where
// the opened folders really are.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ksnup/host_path.h"
#include "update/backup_folder.h"
#include "update/file_work.h"
#include "update/plan_steps.h"

namespace update {
namespace {

// The path a descriptor's folder really has, for the overlap check.
std::string realPathOf(const Fd& folder) {
  // The buffer fits the fixed prefix and any int. A descriptor numbered 7 gives "/proc/self/fd/7",
  // whose link text is the folder's path with symbolic links resolved.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder.get());
  char resolved[4096];
  ssize_t n = ::readlink(link, resolved, sizeof resolved - 1);
  // readlink writes no terminating zero, so the length comes from n. A failed lookup gives an
  // empty string, which isBelowOrSame turns into the prefix "/": every absolute path then counts
  // as below it, and openFolders refuses.
  return n > 0 ? std::string(resolved, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool isBelowOrSame(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The closing slash keeps siblings apart: "/srv/ab" is not below "/srv/a", because "/srv/a/"
  // does not match. Root already ends in one, and "//" would match no ordinary path.
  std::string prefix = outer == "/" ? "/" : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

bool openFolders(Plan* plan) {
  if (mapToHostPath(plan->source.windows.c_str(), &plan->source.host) == 0) {
    plan->refusal = "the source \"" + plan->source.windows + "\" has no place on this host";
    return false;
  }
  if (mapToHostPath(plan->target.windows.c_str(), &plan->target.host) == 0) {
    plan->refusal = "the target \"" + plan->target.windows + "\" has no place on this host";
    return false;
  }
  Result<Fd> source = openFolderAt(plan->source.host);
  if (int e = errorOf(source)) {
    plan->refusal = e == ENOENT || e == ENOTDIR
                        ? "the source folder \"" + plan->source.host + "\" is missing"
                        : describeError("cannot open the source folder", plan->source.host, e);
    return false;
  }
  plan->sourceFolder = std::make_shared<Fd>(std::move(*source));
  const FileState targetState = stateOfPath(plan->target.host);
  if (targetState.exists && !targetState.isFolder) {
    plan->refusal = "the target \"" + plan->target.host + "\" is not a folder";
    return false;
  }
  // A target that does not exist yet is no refusal: targetFolder stays null, and planLevel then
  // takes it as having no level file.
  if (targetState.exists) {
    Result<Fd> target = openFolderAt(plan->target.host);
    if (int e = errorOf(target)) {
      plan->refusal = describeError("cannot open the target folder", plan->target.host, e);
      return false;
    }
    plan->targetFolder = std::make_shared<Fd>(std::move(*target));
  }
  const std::string realSource = realPathOf(*plan->sourceFolder);
  const std::string realTarget = plan->targetFolder ? realPathOf(*plan->targetFolder) : realTargetOf(plan->target.host);
  // Both directions count: source "/srv/a" with target "/srv/a/new" is refused, and so is the
  // reverse.
  if (isBelowOrSame(realTarget, realSource) || isBelowOrSame(realSource, realTarget)) {
    plan->refusal = "the source and the target folders overlap";
    return false;
  }
  return true;
}

}  // namespace update
