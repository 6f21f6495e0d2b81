// Where the per-user state of the suite lives on this host.
//
// Folders follow the XDG base directories so that a test (or a user) can move
// all of it by setting XDG_CONFIG_HOME and XDG_STATE_HOME.
// A variable that is unset, empty or not an absolute path is ignored, as the
// XDG rules ask. None of these functions creates anything.
#ifndef KSNUP_HOST_PATHS_H_
#define KSNUP_HOST_PATHS_H_

#include <string>

namespace host {

// $XDG_CONFIG_HOME/kestrin, else ~/.config/kestrin: the configuration store
// and, in its run/ folder, the lock section that guards it.
std::string configFolder();
// $XDG_STATE_HOME/kestrin, else ~/.local/state/kestrin: message log and trace.
std::string stateFolder();
std::string runtimeFolder();
// The user's home folder: $HOME, else the password database, else "/".
std::string homeFolder();

// Creates `path` and its missing parents with `mode` (the umask applies).
// True when `path` is a directory afterwards.
bool makeFolders(const std::string& path, unsigned mode);

// The executable file of this process (/proc/self/exe), cut to `limit`
// bytes; empty when it cannot be read.
std::string programPath(std::size_t limit);

}  // namespace host

#endif  // KSNUP_HOST_PATHS_H_
