// The two comparisons of file search records that the update program and
// the entry's byte totals use: by last-write time and by size.
#include "host/file_time.h"
#include "ksnup/engine.h"

int32_t compareLastWriteTime(WIN32_FIND_DATAA first, WIN32_FIND_DATAA second) {
  return host::CompareFileTime(&first.ftLastWriteTime, &second.ftLastWriteTime);
}

// Sizes are unsigned 64-bit numbers; their difference is taken modulo 2^64
// and read as signed, so a smaller first file gives a negative result.
int64_t fileSizeDifference(const WIN32_FIND_DATAA* first, const WIN32_FIND_DATAA* second) {
  const uint64_t firstSize = (uint64_t{first->nFileSizeHigh} << 32) | first->nFileSizeLow;
  const uint64_t secondSize = (uint64_t{second->nFileSizeHigh} << 32) | second->nFileSizeLow;
  return static_cast<int64_t>(firstSize - secondSize);
}
