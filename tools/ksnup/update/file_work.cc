// The search record of a file's state (file_work.h).
#include "update/file_work.h"

#include "ksnup/host_path.h"

namespace update {

ksnfs::Result<std::string> readRecord(const std::string& path) {
  // A record is far smaller; the limit keeps a planted file from taking
  // all memory.
  constexpr std::size_t kLongestRecord = std::size_t{1} << 30;
  return ksnfs::readWholeFile(path, kLongestRecord, ksnfs::Problem::kFileMissing, ksnfs::Links::kRefuseLinks);
}

WIN32_FIND_DATAA findDataOf(const FileState& state) {
  WIN32_FIND_DATAA record{};
  record.dwFileAttributes = state.isFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  record.nFileSizeHigh = static_cast<uint32_t>(state.size >> 32);
  record.nFileSizeLow = static_cast<uint32_t>(state.size);
  record.ftLastWriteTime = fileTimeFromHostTime(state.modifiedSeconds, state.modifiedNanoseconds);
  return record;
}

}  // namespace update
