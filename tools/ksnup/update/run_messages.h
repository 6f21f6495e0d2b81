// The messages the update program records in the message log (texts in
// messages/ksnupres.txt) and the one way a run reports a failure: in the
// report and in the log.
#ifndef KSNUP_TOOLS_UPDATE_RUN_MESSAGES_H_
#define KSNUP_TOOLS_UPDATE_RUN_MESSAGES_H_

#include <cstdint>
#include <string>

#include "update/update_types.h"

namespace update {

inline constexpr int32_t kMessageUpdateFailed = 4300;        // %1 entry, %2 why
inline constexpr int32_t kMessageVetoed = 4301;              // %1 entry, %2 the answer
inline constexpr int32_t kMessagePostCallbackFailed = 4302;  // %1 entry, %2 the answer
inline constexpr int32_t kMessageNotStarted = 4303;          // %1 entry, %2 why
inline constexpr int32_t kMessageRollbackFailed = 4304;      // %1 entry, %2 why
inline constexpr int32_t kMessageRecovered = 4305;           // %1 what was finished
inline constexpr int32_t kMessageSignedSourceWarning = 4310; // %1 entry, %2 the warning
// The level check's, as the library's own check records them.
inline constexpr int32_t kMessageLevelsDiffer = 4251;           // %1 the target level file
inline constexpr int32_t kMessageMalformedLevel = 4252;         // %1 the target level file
inline constexpr int32_t kMessageSourceLevelUnreadable = 4253;  // %1 the source level file

// The report with its outcome and message, after recording message
// `messageNumber` with the entry number and `why`.
Report failed(Report report, int32_t messageNumber, const std::string& why,
              Outcome outcome = Outcome::Failed);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_RUN_MESSAGES_H_
