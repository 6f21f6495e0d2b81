// The product level check: compares the level files "QPTFIDX" of an
// update's source and target directories.
//
// A level text is the first six bytes of a level file, "V?R?M?" when well
// formed. Files with the same last-write time count as the same level
// without being opened; a target without a readable level file stands at
// "V0R0M0". Every failing result records one message naming a level file.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/file_io.h"
#include "host/file_search.h"
#include "ksnup/common/message_numbers.h"
#include "ksnup/engine.h"

namespace {

constexpr int32_t kSameLevel = 0;
constexpr int32_t kSourceUnreadable = 1;
constexpr int32_t kMalformedLevel = 2;
constexpr int32_t kLevelsDiffer = 3;

using LevelText = std::array<char, 6>;
constexpr LevelText kNoLevel = {'V', '0', 'R', '0', 'M', '0'};

// The separator goes in even after a trailing backslash: "C:\src\" gives
// "C:\src\\QPTFIDX", which the file system reads as the same file.
std::string levelFilePath(const ConfigString& directory) { return directory.text + "\\QPTFIDX"; }

// The first six bytes of a file opened for reading; a shorter file leaves
// NUL in the positions it did not fill. False when the read fails.
bool readLevelText(const host::FileDescriptor& file, LevelText* text) {
  LevelText read{};
  if (host::readFully(file.get(), read.data(), read.size()) < 0) return false;
  *text = read;
  return true;
}

bool isWellFormedPair(const LevelText& source, const LevelText& target) {
  for (std::size_t pos : {0u, 2u, 4u}) {
    char expected = "VRM"[pos / 2];
    if (source[pos] != expected || target[pos] != expected) return false;
  }
  return true;
}

}  // namespace

int32_t checkProductLevel(const SourceTargetPaths& paths) {
  const std::string sourceFile = levelFilePath(paths.source);
  const std::string targetFile = levelFilePath(paths.target);

  WIN32_FIND_DATAA sourceRecord;
  if (!host::findFirstFile(sourceFile, &sourceRecord)) {
    logMessageWithInsert(ksnup::kMessageSourceLevelUnreadable, sourceFile.c_str());
    return kSourceUnreadable;
  }
  WIN32_FIND_DATAA targetRecord;
  const bool targetFound = host::findFirstFile(targetFile, &targetRecord);
  if (targetFound && compareLastWriteTime(sourceRecord, targetRecord) == 0) return kSameLevel;

  LevelText sourceLevel;
  LevelText targetLevel = kNoLevel;
  {
    // Declared in this order so that the target file closes before the source.
    host::FileDescriptor source = host::openExistingFile(sourceFile);
    if (!source.valid() || !readLevelText(source, &sourceLevel)) {
      logMessageWithInsert(ksnup::kMessageSourceLevelUnreadable, sourceFile.c_str());
      return kSourceUnreadable;
    }
    if (targetFound) {
      host::FileDescriptor target = host::openExistingFile(targetFile);
      if (!target.valid() || !readLevelText(target, &targetLevel)) targetLevel = kNoLevel;
    }
  }

  if (!isWellFormedPair(sourceLevel, targetLevel)) {
    logMessageWithInsert(ksnup::kMessageMalformedLevel, targetFile.c_str());
    return kMalformedLevel;
  }
  for (std::size_t pos : {1u, 3u, 5u}) {
    if (sourceLevel[pos] != targetLevel[pos]) {
      logMessageWithInsert(ksnup::kMessageLevelsDiffer, targetFile.c_str());
      return kLevelsDiffer;
    }
  }
  return kSameLevel;
}
