// Folders and files that belong to the user alone, and whether they can be
// written at all.
//
// The configuration store holds the user's settings, so its folder is 0700
// and its files 0600 whatever the umask. A folder or file that already
// exists is narrowed too when the user owns it (a folder made by
// `mkdir -p`, say, is 0755); one that belongs to someone else is left as it
// is, since changing it is not ours to do.
#ifndef KSNUP_HOST_PRIVATE_FILES_H_
#define KSNUP_HOST_PRIVATE_FILES_H_

#include <string>

namespace host {

// Creates `path` and its missing parents (the parents with 0700 as well),
// then makes `path` itself 0700 when the user owns it. True when `path` is
// a directory afterwards.
bool makePrivateFolder(const std::string& path);

// Makes the regular file `path` 0600 when it exists and the user owns it;
// nothing otherwise.
void makePrivateFile(const std::string& path);

// True when `path` (or, when it does not exist, its folder) lies on a file
// system mounted read-only.
bool onReadOnlyFileSystem(const std::string& path);

}  // namespace host

#endif  // KSNUP_HOST_PRIVATE_FILES_H_
