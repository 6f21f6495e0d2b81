// The walks over entry numbers 1 to 99 that creation and the look-ups share.
//
// Creation always takes the lowest free number and deletion leaves a number
// "KSN_AVAILABLE" in the store, so the numbers with a stored status form an
// unbroken run from 1 upwards: every walk stops at the first number that was
// never used. Statuses other than "KSN_IN_USE" (and, for creation, the two
// free ones) are passed over. Each walk reads through `reader`, which may be
// any keyword: every read names its entry number.
#ifndef KSNUP_API_ENTRY_WALK_H_
#define KSNUP_API_ENTRY_WALK_H_

#include <cstdint>
#include <string_view>

#include "ksnup/update_entry.h"

namespace ksnup {

inline constexpr int32_t kFirstEntryNumber = 1;
inline constexpr int32_t kLastEntryNumber = 99;

// The lowest number whose status is "KSN_NOT_FOUND" or "KSN_AVAILABLE", or 0
// when none of the 99 is free.
int32_t findFreeEntryNumber(const PiUpKeyword& reader);

// The number of the position-th entry in use (counted from 1), or 0.
int32_t findEntryInUse(const PiUpKeyword& reader, uint32_t position);

// The first entry in use from `start` on whose stored source and target equal
// the given texts byte for byte (letter case counts), or 0.
int32_t findEntryByPaths(const PiUpKeyword& reader, int32_t start, std::string_view source,
                         std::string_view target);

}  // namespace ksnup

#endif  // KSNUP_API_ENTRY_WALK_H_
