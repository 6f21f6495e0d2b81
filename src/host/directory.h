// Single-level directory creation on a Windows-form path (_mkdir).
#ifndef KSNUP_HOST_DIRECTORY_H_
#define KSNUP_HOST_DIRECTORY_H_

#include <string_view>

namespace host {

// Creates the one directory the path names; its parent must exist. False
// when it exists already, the parent is missing, the path is refused or its
// drive is missing, or the path is a drive root, a UNC server or a share
// (a share is the server's to make, never the client's).
bool createDirectory(std::string_view windowsPath);

}  // namespace host

#endif  // KSNUP_HOST_DIRECTORY_H_
