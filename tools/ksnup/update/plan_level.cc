// The level decision: the source's level file read once, compared with the
// target's, and the line the message log gets when the levels differ or a
// level is malformed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ksnup/engine.h"
#include "ksnup/ksnup.h"
#include "update/file_work.h"
#include "update/plan.h"
#include "update/plan_steps.h"
#include "update/run_messages.h"
#include "update/source_signature.h"

namespace update {
namespace {

// checkProductLevel's rule on level files read once: the same last-write
// time is the same level; otherwise the first six bytes of each decide, a
// target without a readable level file standing at "V0R0M0". 0 same level,
// 2 a level text not of the form "V?R?M?", 3 the levels differ.
int32_t compareLevels(const FileState& source, const std::string& sourceBytes,
                      const FileState& target, const std::string* targetBytes) {
  if (target.isFile) {
    WIN32_FIND_DATAA a = findDataOf(source);
    WIN32_FIND_DATAA b = findDataOf(target);
    if (compareLastWriteTime(a, b) == 0) return 0;
  }
  char sourceLevel[6] = {};
  char targetLevel[6] = {'V', '0', 'R', '0', 'M', '0'};
  std::memcpy(sourceLevel, sourceBytes.data(), std::min<std::size_t>(6, sourceBytes.size()));
  if (targetBytes != nullptr) {
    std::memset(targetLevel, 0, sizeof targetLevel);
    std::memcpy(targetLevel, targetBytes->data(), std::min<std::size_t>(6, targetBytes->size()));
  }
  for (std::size_t pos : {0u, 2u, 4u}) {
    const char expected = "VRM"[pos / 2];
    if (sourceLevel[pos] != expected || targetLevel[pos] != expected) return 2;
  }
  for (std::size_t pos : {1u, 3u, 5u}) {
    if (sourceLevel[pos] != targetLevel[pos]) return 3;
  }
  return 0;
}

}  // namespace

bool planLevel(Plan* plan, std::optional<Candidate>* level) {
  const int sourceFd = plan->sourceFolder->get();
  const FileState present = stateIn(sourceFd, kLevelFileName);
  if (!present.exists) return true;
  const std::string shown = plan->source.host + "/" + kLevelFileName;
  auto bytes = std::make_shared<std::string>();
  FileState source;
  // The level files in the words of the entry, as the message log names them.
  auto windowsLevelFile = [](std::string folder) {
    return folder + "\\" + kLevelFileName;
  };
  if (Status read = readFileBelow(sourceFd, kLevelFileName, shown, kLongestLevelFile, bytes.get(), &source);
      !read) {
    logMessageWithInsert(kMessageSourceLevelUnreadable, windowsLevelFile(plan->source.windows).c_str());
    plan->level = LevelOutcome::Unreadable;
    plan->refusal = "the source's level file cannot be read: " + read.failure().message();
    return false;
  }
  if (plan->manifest != nullptr && !checkSourceBytesBeforeUse(plan, kLevelFileName, *bytes)) return false;
  FileState target;
  std::string targetBytes;
  bool targetRead = false;
  if (plan->targetFolder) {
    target = stateIn(plan->targetFolder->get(), kLevelFileName);
    FileState read;
    targetRead = target.isFile &&
                 readFileBelow(plan->targetFolder->get(), kLevelFileName, "", kLongestLevelFile, &targetBytes, &read)
                     .ok();
    if (!targetRead) target = {};  // a link or anything else stands at "V0R0M0"
  }
  plan->levelResult = compareLevels(source, *bytes, target, targetRead ? &targetBytes : nullptr);
  // A target without a level file was never installed: it is never up to
  // date, whatever level the source names, and the files decide. A source
  // level that is not of the form V?R?M? still stops the update.
  if (!targetRead && plan->levelResult != 2) {
    plan->level = LevelOutcome::NoTargetLevelFile;
    *level = Candidate{kLevelFileName, source, true, false, {}, std::move(bytes)};
    return true;
  }
  switch (plan->levelResult) {
    case 0: plan->level = LevelOutcome::SameLevel; break;
    case 3:
      plan->level = LevelOutcome::Differs;
      logMessageWithInsert(kMessageLevelsDiffer, windowsLevelFile(plan->target.windows).c_str());
      break;
    default:
      plan->level = LevelOutcome::Malformed;
      logMessageWithInsert(kMessageMalformedLevel, windowsLevelFile(plan->target.windows).c_str());
      plan->refusal = "a level file does not hold a level of the form V?R?M?";
      return false;
  }
  *level = Candidate{kLevelFileName, source, true, false, {}, std::move(bytes)};
  return true;
}

}  // namespace update
