// Private folders and the files only the user can change (private_folder.h).
#include "fs/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fs/descriptor.h"
#include "fs/file_state.h"
#include "fs/kernel.h"
#include "fs/whole_file.h"

namespace ksnfs {
namespace {

// Whether a folder, by what `st` says of it, is one only this user can change.
Status privateFolderStatus(const struct stat& st, const std::string& path) {
  if (!S_ISDIR(st.st_mode)) return fail(Problem::kTrustStoreUnsafe, path, "is not a folder");
  if (st.st_uid != ::geteuid()) return fail(Problem::kTrustStoreUnsafe, path, "belongs to another user");
  if ((st.st_mode & 022) != 0) return fail(Problem::kTrustStoreUnsafe, path, "can be changed by other users");
  return Done{};
}

// Why an entry of a private folder is not to be read, by what `st` says of
// it; empty when it is a regular file only this user can change.
std::string unsafeEntryReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symlink";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "is owned by another user";
  if ((st.st_mode & 022) != 0) return "is writable by others";
  return {};
}

// The names in `dir` that end in `suffix` (and are more than it), sorted.
Result<std::vector<std::string>> namesEndingIn(int dir, const std::string& folder, std::string_view suffix) {
  FolderListing listing(dir);
  if (!listing.valid()) return failCall(Problem::kUnreadable, folder, "cannot be read", errno);
  std::vector<std::string> names;
  int error = 0;
  while (const char* item = listing.next(&error)) {
    std::string_view name(item);
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      names.emplace_back(name);
    }
  }
  if (error != 0) return failCall(Problem::kUnreadable, folder, "cannot be read", error);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the entry `name` of the checked folder `dir` into `found`, or notes
// why it is left unread.
void readEntry(int dir, const std::string& folder, const std::string& name, std::size_t limit,
               PrivateFiles* found) {
  const std::string path = folder + "/" + name;
  auto unreadable = [&](const char* what, int error) {
    found->files.push_back({path, failCall(Problem::kUnreadable, path, what, error)});
  };
  auto ignore = [&](std::string reason) {
    found->ignored.push_back(fail(Problem::kTrustStoreUnsafe, path, std::move(reason)));
  };
  // A first look, so that a device or a pipe is never opened; the verdict
  // is what fstat says of the file that was opened.
  struct stat look;
  if (kernel().fstatat(dir, name.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) unreadable("cannot be read", errno);  // else gone meanwhile
    return;
  }
  if (!S_ISREG(look.st_mode)) return ignore(unsafeEntryReason(look));
  Fd opened(openRetrying(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0));
  if (!opened.valid()) {
    const int error = errno;
    if (error == ELOOP) return ignore("is a symlink");  // put in the file's place since the first look
    if (error != ENOENT) unreadable("cannot be opened", error);
    return;
  }
  struct stat is;
  if (kernel().fstat(opened.get(), &is) != 0) return unreadable("cannot be read", errno);
  if (std::string reason = unsafeEntryReason(is); !reason.empty()) return ignore(std::move(reason));
  found->files.push_back({path, readOpenFile(opened.get(), static_cast<uint64_t>(is.st_size), path, limit)});
}

}  // namespace

Status makePrivateFolder(const std::string& path) {
  struct stat st;
  if (kernel().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string parent = parentOf(path);
    if (parent != path && parent != "/" && parent != ".") {
      Status made = makePrivateFolder(parent);
      if (!made) return made;
    }
    if (kernel().mkdirat(AT_FDCWD, path.c_str(), 0700) != 0 && errno != EEXIST)
      return failCall(Problem::kWriteFailed, path, "cannot be created", errno);
    if (kernel().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failCall(Problem::kWriteFailed, path, "cannot be created", errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(Problem::kWriteFailed, path, "is not a folder");
  if ((st.st_mode & 07777) == 0700) return Done{};
  Fd folder(openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!folder.valid() || kernel().fchmod(folder.get(), 0700) != 0)
    return failCall(Problem::kWriteFailed, path, "cannot be made private", errno);
  return Done{};
}

Result<PrivateFiles> readPrivateFiles(const std::string& folder, std::string_view suffix,
                                      std::size_t limit) {
  Fd dir(openRetrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (!dir.valid()) {
    const int error = errno;
    if (error == ENOENT) return PrivateFiles{};
    if (error == ELOOP || error == ENOTDIR) return fail(Problem::kTrustStoreUnsafe, folder, "is not a folder");
    return failCall(Problem::kUnreadable, folder, "cannot be opened", error);
  }
  struct stat st;
  if (kernel().fstat(dir.get(), &st) != 0) return failCall(Problem::kUnreadable, folder, "cannot be read", errno);
  if (Status safe = privateFolderStatus(st, folder); !safe) return safe.failure();
  // Every file is opened relative to `dir`, the folder that was checked.
  Result<std::vector<std::string>> names = namesEndingIn(dir.get(), folder, suffix);
  if (!names) return names.failure();
  PrivateFiles found;
  for (const std::string& name : *names) readEntry(dir.get(), folder, name, limit, &found);
  return found;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (kernel().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace ksnfs
