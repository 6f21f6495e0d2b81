// The names the commands print for the engine's enumerations.
#include "update/update_types.h"

namespace update {

// Maps each enumerator to fixed text through a switch that keeps no state, so the functions can be
// called in any order and from any thread. The results are string literals: they live as long as
// the program and must not be freed. No switch has a default, which lets a compiler warn when a
// new enumerator has no case; a value outside the enumeration falls through to "?".
const char* copyReasonName(CopyReason reason) {
  switch (reason) {
    case CopyReason::Missing: return "missing";
    case CopyReason::Newer: return "newer";
    case CopyReason::Older: return "older";
    case CopyReason::SizeDiffers: return "different size";
    case CopyReason::LevelFile: return "level file";
    case CopyReason::Symlink: return "a symlink in the way";
    case CopyReason::Damaged: return "damaged";
  }
  return "?";
}

const char* deletionReasonName(DeletionReason reason) {
  switch (reason) {
    case DeletionReason::Listed: return "listed";
    case DeletionReason::Dropped: return "dropped by the source";
  }
  return "?";
}

const char* levelOutcomeName(LevelOutcome outcome) {
  switch (outcome) {
    // Plan::level starts with this value, so a plan refused before the level check shows it.
    case LevelOutcome::NotChecked: return "not checked: the plan stopped first";
    case LevelOutcome::NoSuchEntry: return "not checked: no such entry";
    case LevelOutcome::SignatureRefused: return "not checked: the signature was refused";
    case LevelOutcome::NoLevelFile: return "no level file: the files decide";
    case LevelOutcome::NoTargetLevelFile: return "no level file in the target: the files decide";
    case LevelOutcome::SameLevel: return "same level";
    case LevelOutcome::Differs: return "levels differ";
    case LevelOutcome::Malformed: return "a level text is not well formed";
    case LevelOutcome::Unreadable: return "the source's level file cannot be read";
  }
  return "?";
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    // Also the outcome of recover when it has interrupted runs to report, not just of an entry's
    // own update.
    case Outcome::Updated: return "updated";
    case Outcome::NothingToDo: return "nothing to do";
    // An update rolled back because its post-update callback failed ends here too, not as
    // RolledBack.
    case Outcome::Failed: return "failed";
    case Outcome::Vetoed: return "vetoed";
    case Outcome::LockHeld: return "lock held";
    case Outcome::RolledBack: return "rolled back";
    // Report::succeeded counts this as success, unlike a veto or a held lock.
    case Outcome::Held: return "held";
  }
  return "?";
}

}  // namespace update
