// Staging: a copy of each source file under a new temporary name
// beside its target, with the source's last-write time and mode, checked
// against the plan before and after it is read.
//
// The data goes with copy_file_range (a reflink where the file system gives
// one, an in-kernel copy otherwise) and falls back to read and write across
// file systems. The copy must have the size the plan saw, and the source
// must keep that size and last-write time while it is read.
#ifndef KSNUP_TOOLS_UPDATE_FILE_STAGE_H_
#define KSNUP_TOOLS_UPDATE_FILE_STAGE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include <chrono>

#include "journal.h"
#include "update_types.h"

namespace update {

// Empty on success, else why the copy failed (the staged file may be left
// for the caller to remove). `syncData` makes the copy durable before it
// returns; `bytesDone` grows as data is written.
std::string stageFile(const FileCopy& copy, const std::string& staged, bool syncData,
                      std::atomic<uint64_t>* bytesDone);

// Stages every copy of the plan under the staged name its journal operation
// gives, on a few threads, reporting progress from the calling thread; empty,
// or the first failure (the other threads then start no new copy).
std::string stageFiles(const Plan& plan, const Journal& journal, bool syncEach,
                       const RunOptions& options, std::chrono::steady_clock::time_point start);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_FILE_STAGE_H_
