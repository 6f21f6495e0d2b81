// Planning an update: what a run of one entry would copy and delete, read
// from the store and the folders without changing anything.
//
// The level files decide first: when the source holds "QPTFIDX",
// checkProductLevel's 0 means nothing to do (unless forced), 1 (present but
// unreadable) and 2 (not "V?R?M?") refuse the update, 3 lets it go on; the
// level file itself is then copied last. Without a level file the files
// alone decide; so they do when only the target lacks one, since a target
// never installed is never up to date. A FileDriven entry takes the source's files (with its
// subfolders when SubDirectory is set), a PkgDriven entry the "MBRF " records
// of its package lists, and deletes their "DLTF " records from the target;
// an entry with both flags takes both. A file is copied when the target
// lacks it, when the source's last-write time is newer (older too with
// Backlevel) or when the sizes differ. An entry that removes dropped files
// also deletes each file the record of placed files of this entry names and
// the source no longer has, while it is still what was placed. A package
// list's line that carries no known record is named in the plan, and the
// update goes on without it.
//
// Hostile input refuses the whole plan before anything is copied: a package
// list that is no regular file, a line that reaches the line limit, a name
// that is empty, absolute, carries a drive letter, or climbs out with "..";
// a folder where a file must go, or a file where a folder must go.
#ifndef KSNUP_TOOLS_UPDATE_PLAN_H_
#define KSNUP_TOOLS_UPDATE_PLAN_H_

#include <cstdint>
#include <string>

#include "ksncore/config_string.h"
#include "update/update_types.h"

namespace update {

// The name of the level file in a source or target folder.
inline constexpr const char* kLevelFileName = "QPTFIDX";

// With `repair`, every file the record of placed files says is damaged
// (changed or missing) is copied too, whatever its time, size or level.
Plan makePlan(int32_t entry, bool force, bool repair = false);

// Whether the entry is held (read on its own, before any plan is made); a
// store that cannot be read counts as not held, and the plan then fails.
bool entryIsHeld(int32_t entry);

// The identity an entry's records are bound to: the stored text, empty for
// an entry made before identities existed.
std::string entryIdentityText(const ConfigString& stored);

// The entry numbers whose status is "KSN_IN_USE", in order; `storeFailed`
// (when given) tells that the store could not be read.
std::vector<int32_t> entriesInUse(bool* storeFailed = nullptr);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PLAN_H_
