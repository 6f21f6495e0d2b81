// The manifest library reports through the tool's one error type.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_PROBLEM_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_PROBLEM_H_

#include "fs/status.h"

namespace ksnmanifest {

using ksnfs::Done;
using ksnfs::fail;
using ksnfs::Failure;
using ksnfs::Problem;
using ksnfs::problemName;
using ksnfs::Result;
using ksnfs::Status;

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_PROBLEM_H_
