// Staging one file: a copy of a source file under a new temporary name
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

#include "update_types.h"

namespace update {

// Empty on success, else why the copy failed (the staged file may be left
// for the caller to remove). `syncData` makes the copy durable before it
// returns; `bytesDone` grows as data is written.
std::string stageFile(const FileCopy& copy, const std::string& staged, bool syncData,
                      std::atomic<uint64_t>* bytesDone);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_FILE_STAGE_H_
