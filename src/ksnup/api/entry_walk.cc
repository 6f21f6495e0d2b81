// The walks over entry numbers: one loop that reads each status once and
// stops at the first never-used number, with the three questions the C
// interface asks of it.
#include "ksnup/api/entry_walk.h"

namespace ksnup {
namespace {

// Calls `visit(number)` for every entry in use from `start` on, until it
// answers true; the answer is that number, or 0 when the walk ran out.
template <class Visit>
int32_t walkEntriesInUse(const PiUpKeyword& reader, int32_t start, Visit visit) {
  for (int32_t number = start; number <= kLastEntryNumber; ++number) {
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText) return 0;
    if (status == inUseText && visit(number)) return number;
  }
  return 0;
}

}  // namespace

int32_t findFreeEntryNumber(const PiUpKeyword& reader) {
  for (int32_t number = kFirstEntryNumber; number <= kLastEntryNumber; ++number) {
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText || status == availableText) return number;
  }
  return 0;
}

int32_t findEntryInUse(const PiUpKeyword& reader, uint32_t position) {
  uint32_t counted = 0;
  return walkEntriesInUse(reader, kFirstEntryNumber,
                          [&](int32_t) { return ++counted == position; });
}

int32_t findEntryByPaths(const PiUpKeyword& reader, int32_t start, std::string_view source,
                         std::string_view target) {
  return walkEntriesInUse(reader, start, [&](int32_t number) {
    // The source decides most misses, so the target is read only when it matched.
    return reader.readSource(number) == source && reader.readTarget(number) == target;
  });
}

}  // namespace ksnup
