// The record of what the updates of an entry put in the target: for every
// file, its size and hash (placed_digest.h) as they were measured when the
// file was staged. `ksnup verify` hashes the target again and compares.
//
// The record lives beside the journals in the state folder, entry-N.placed,
// as tab-separated lines (a field's tab, line feed, carriage return and '%'
// written as %09, %0A, %0D and %25):
//
//   ksnup-placed 3 <the entry's target, as the store holds it> <the entry's identity>
//   <hash hex: 32 digits XXH3-128, 64 BLAKE2b-256> <size> <relative, '/' between folders>
//
// It holds the files of every update so far, not only of the last: a file
// an update leaves alone keeps the line of the update that put it there,
// and a file an update deletes loses its line. An update writes the next
// record as entry-N.placed-next before its commit point; finishing the
// journal keeps the record it replaces as entry-N.placed-before and puts the
// next one in its place, and finishing a rollback copies the one before back
// (none before: no record).
// So the record always belongs to the files that are in place, also when a
// killed run is finished by the next one. A record of another target or of
// another identity (an entry number reused by a new entry) counts as none;
// a record of the first version ("ksnup-placed 1", no identity) is matched
// by its target alone. Records of the first two versions hold BLAKE2b-256
// hashes only.
#ifndef KSNUP_TOOLS_UPDATE_PLACED_FILES_H_
#define KSNUP_TOOLS_UPDATE_PLACED_FILES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_work.h"
#include "update/journal.h"
#include "update/placed_digest.h"

namespace update {

using PlacedFiles = std::map<std::string, PlacedDigest>;  // by relative

std::string placedRecordPath(const JournalPaths& paths, int32_t entry);
std::string nextPlacedRecordPath(const JournalPaths& paths, int32_t entry);
std::string earlierPlacedRecordPath(const JournalPaths& paths, int32_t entry);

std::string encodePlacedFiles(const std::string& identity, const std::string& targetWindows,
                              const PlacedFiles& files);
// False for a text that is not a whole record. `identity` is null for a
// record of the first version, which names none.
bool decodePlacedFiles(std::string_view text, std::optional<std::string>* identity,
                       std::string* targetWindows, PlacedFiles* files);

// The record of `entry` for its identity and target: whether there is one
// (none yet, or another entry's: false, and `files` empty), or a failure
// when there is one that cannot be read or is damaged.
Result<bool> readPlacedFiles(const JournalPaths& paths, int32_t entry, const std::string& identity,
                             const std::string& targetWindows, PlacedFiles* files);

// A file an update placed (with what it measured) or deleted.
struct PlacedChange {
  std::string_view relative;
  const PlacedDigest* digest = nullptr;  // null: the file is gone
};
// The text of the next record: the record `before` (this entry's text, as
// readPlacedText gives it, or empty for none) with each change in place of
// its file's line and the other lines as they were. `changes` must be in
// path order; of one path given twice, the last counts. Nothing when
// `before` is no whole record: the caller then starts afresh.
std::optional<std::string> mergePlacedFiles(const std::string& identity, const std::string& targetWindows,
                                            std::string_view before, const std::vector<PlacedChange>& changes);

// The text of the record of `entry` when it is of this identity and target;
// empty when there is none (or another entry's, or one that cannot be
// read: an update then starts it afresh).
std::string readPlacedText(const JournalPaths& paths, int32_t entry, const std::string& identity,
                           const std::string& targetWindows);

// After an update's commit: the next record becomes the record, the one it
// replaces is kept for a rollback. Nothing to do when there is no next one
// (an update journal of an earlier version).
Status promotePlacedRecord(const JournalPaths& paths, int32_t entry);
// After a rollback: the record before the last update is the record again.
Status restorePlacedRecord(const JournalPaths& paths, int32_t entry);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PLACED_FILES_H_
