// Staging: a copy of each source file under a new temporary name
// beside its target, with the source's last-write time and mode, checked
// against the plan before and after it is read. The source file is opened
// below the source folder's descriptor without following a link and
// without waiting, and checked with fstat before a byte is read; the staged
// file is created below the target folder's descriptor, never through a
// link. A file the plan read to decide is staged from the plan's bytes.
//
// A file of a signed source is read once, into a buffer that feeds both the
// BLAKE2b-256 hasher and the write of the copy, so the hash is of the very
// bytes that were written, and it must be the one its manifest lists. Any
// other file is copied in the kernel (copy_file_range, which clones where
// the file system can) and the copy measured with XXH3-128 for the record
// of placed files. The copy must have the size the plan saw, and the source
// must keep that size and last-write time while it is read.
#ifndef KSNUP_TOOLS_UPDATE_FILE_STAGE_H_
#define KSNUP_TOOLS_UPDATE_FILE_STAGE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <chrono>

#include "update/file_work.h"
#include "update/journal.h"
#include "update/placed_digest.h"
#include "update/update_types.h"

namespace update {

// Stages one copy; a failure says why (the staged file may be left for the
// caller to remove). `syncData` makes the copy durable before it
// returns; `bytesDone` grows as data is written; `digest` gets the size and
// hash of the data copied.
// Nothing past the planned size and one byte is read: a file that goes on
// is refused there, as longer than listed when `signedSource`.
struct CopyEnds {
  int sourceRoot = -1;      // the source folder: the copy's relative path is below it
  std::string sourceShown;  // the source file's path, for messages
  int stagedFolder = -1;    // where the staged file is made, as `stagedName`
  std::string stagedName;
  std::string stagedShown;
};
Status stageFile(const FileCopy& copy, const CopyEnds& ends, bool syncData, std::atomic<uint64_t>* bytesDone,
                 PlacedDigest* digest, bool signedSource = false);

// Stages every copy of the plan under the staged name its journal operation
// gives, on a few threads, reporting progress from the calling thread; the
// first failure, if any (the other threads then start no new copy). The
// digests of the copies are in `digests`, in the order of the plan's copies.
// With the plan's manifest, a copy whose hash differs from the one it lists
// is a failure that names the file.
// `targetRoot` is the target folder, opened (or made) for this run.
Status stageFiles(const Plan& plan, const Journal& journal, int targetRoot, bool syncEach,
                       const RunOptions& options, std::chrono::steady_clock::time_point start,
                       std::vector<PlacedDigest>* digests);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_FILE_STAGE_H_
