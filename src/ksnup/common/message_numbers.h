// The numbers of the texts in the message resource "KSNUPRES.DLL" that the
// library itself reports; the texts are in messages/ksnupres.txt.
#ifndef KSNUP_COMMON_MESSAGE_NUMBERS_H_
#define KSNUP_COMMON_MESSAGE_NUMBERS_H_

#include <cstdint>

namespace ksnup {

inline constexpr int32_t kMessageNeverUpdated = 4228;          // no placeholder
inline constexpr int32_t kMessageCannotCreateDirectory = 4250;  // %1: the directory
inline constexpr int32_t kMessageLevelsDiffer = 4251;           // %1: the target level file
inline constexpr int32_t kMessageMalformedLevel = 4252;         // %1: the target level file
inline constexpr int32_t kMessageSourceLevelUnreadable = 4253;  // %1: the source level file
inline constexpr int32_t kMessageCannotLoadCallback = 4254;     // %1: library, %2: error in hex
inline constexpr int32_t kMessageEntryPointMissing = 4255;      // %1: the entry point

}  // namespace ksnup

#endif  // KSNUP_COMMON_MESSAGE_NUMBERS_H_
