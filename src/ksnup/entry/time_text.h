// Turning an entry's stored Time into display text.
//
// The stored value is decimal seconds since 1970-01-01 00:00:00 UTC, read by
// the rule of the C function atol into a signed 32-bit count; the display is
// that moment in local time, formatted by "%c".
#ifndef KSNUP_ENTRY_TIME_TEXT_H_
#define KSNUP_ENTRY_TIME_TEXT_H_

#include <cstddef>
#include <cstdint>

namespace ksnup {

// Leading white space (space, \t, \n, \v, \f, \r), an optional sign, then
// decimal digits up to the first other character; no digits gives 0. A
// count beyond the 32-bit range saturates at INT32_MIN or INT32_MAX, the
// way strtol reports an out-of-range value. A null text gives 0.
int32_t parseTimeCount(const char* text);

// Writes the moment `seconds` after the epoch, in local time by "%c", into
// `out` (NUL-terminated, at most size - 1 characters). When local time cannot
// represent the moment, or its text does not fit, writes the count itself in
// decimal instead. `size` must be at least 21 (a 64-bit count and its NUL).
void formatLocalTime(int64_t seconds, char* out, std::size_t size);

}  // namespace ksnup

#endif  // KSNUP_ENTRY_TIME_TEXT_H_
