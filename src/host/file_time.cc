// CompareFileTime on the host (see file_time.h).
#include "host/file_time.h"

namespace host {

int32_t CompareFileTime(const FILETIME* first, const FILETIME* second) {
  const uint64_t a = fileTimeTicks(*first);
  const uint64_t b = fileTimeTicks(*second);
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace host
