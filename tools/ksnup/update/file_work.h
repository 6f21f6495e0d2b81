// The update engine's file work is the tool's file library (fs/): this
// header brings the names the engine uses into it, and adds the search
// record the library's comparisons and byte totals take.
#ifndef KSNUP_TOOLS_UPDATE_FILE_WORK_H_
#define KSNUP_TOOLS_UPDATE_FILE_WORK_H_

#include "fs/descriptor.h"
#include "fs/durable_file.h"
#include "fs/file_state.h"
#include "fs/folder_tree.h"
#include "fs/kernel.h"
#include "fs/record_text.h"
#include "fs/status.h"
#include "fs/whole_file.h"
#include "ksnup/find_data.h"

namespace update {

using ksnfs::baseNameOf;
using ksnfs::describeError;
using ksnfs::Done;
using ksnfs::Failure;
using ksnfs::Problem;
using ksnfs::Result;
using ksnfs::escapeField;
using ksnfs::Fd;
using ksnfs::FileState;
using ksnfs::FolderCursor;
using ksnfs::FolderListing;
using ksnfs::folderOfRelative;
using ksnfs::freeSpaceAt;
using ksnfs::joinRelative;
using ksnfs::kernel;
using ksnfs::linkIn;
using ksnfs::makeFolderIn;
using ksnfs::NameInFolder;
using ksnfs::openIn;
using ksnfs::openBelow;
using ksnfs::openFolderAt;
using ksnfs::openFolderBelow;
using ksnfs::parentOf;
using ksnfs::readFileBelow;
using ksnfs::removeFolderIn;
using ksnfs::removeFolderTree;
using ksnfs::removeIn;
using ksnfs::removeTreeIn;
using ksnfs::retryOnInterrupt;
using ksnfs::splitFields;
using ksnfs::splitRelative;
using ksnfs::stateBelow;
using ksnfs::stateIn;
using ksnfs::stateOf;
using ksnfs::stateOfPath;
using ksnfs::Status;
using ksnfs::unescapeField;

using ksnfs::removeFile;
using ksnfs::renameFile;
using ksnfs::renameIn;
using ksnfs::syncPath;
using ksnfs::writeAll;
using ksnfs::writeDurably;
using ksnfs::appendDurably;

// A failure told in the engine's own sentence, which the run reports as it
// stands; `error` is the errno behind it, if any.
inline Failure failure(Problem problem, std::string sentence, int error = 0) {
  Failure failed{problem, {}, std::move(sentence)};
  failed.error = error;
  return failed;
}
// A failed call: "<what> \"<path>\": <the errno's text>".
inline Failure callFailure(Problem problem, const std::string& what, const std::string& path, int error) {
  return failure(problem, describeError(what, path, error), error);
}

// The errno of a failed step (EIO when it failed without one), 0 when it
// went well.
template <class T>
int errorOf(const ksnfs::Result<T>& status) {
  if (status.ok()) return 0;
  return status.failure().error != 0 ? status.failure().error : EIO;
}

// The engine's own records (journals, the record of placed files, the run
// history): read whole, a link in their place never followed.
ksnfs::Result<std::string> readRecord(const std::string& path);

// A search record for the library's comparisons and byte totals.
WIN32_FIND_DATAA findDataOf(const FileState& state);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_FILE_WORK_H_
