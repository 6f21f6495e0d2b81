// CompareFileTime on the host: the order of two FILETIME values, each a
// 64-bit count of 100-nanosecond ticks split into two unsigned 32-bit halves.
#ifndef KSNUP_HOST_FILE_TIME_H_
#define KSNUP_HOST_FILE_TIME_H_

#include <cstdint>

#include "ksnup/find_data.h"

namespace host {

// -1 when `first` is earlier than `second`, 0 when equal, 1 when later. The
// halves are unsigned, so a high half with its top bit set is a late time,
// never a negative one.
int32_t CompareFileTime(const FILETIME* first, const FILETIME* second);

// The 64-bit tick count of a FILETIME.
inline uint64_t fileTimeTicks(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

}  // namespace host

#endif  // KSNUP_HOST_FILE_TIME_H_
