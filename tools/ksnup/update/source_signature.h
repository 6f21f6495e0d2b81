// The signed source of an entry that requires one: the manifest checked
// against the user's trusted keys and the entry's last applied sequence
// before anything else of the source is believed, every file of the plan
// measured against it, and the sequence recorded once its update is in
// place.
//
// A refusal names the file and the cause in words and ends with the
// cause's short name in brackets, for example
//   signed source: /net/s/app.dll: its hash differs from the signed manifest's (hash-mismatch)
#ifndef KSNUP_TOOLS_UPDATE_SOURCE_SIGNATURE_H_
#define KSNUP_TOOLS_UPDATE_SOURCE_SIGNATURE_H_

#include <string>

#include "manifest/manifest_problem.h"
#include "update/update_types.h"

namespace update {

// The manifest's name of a plan's relative path ("bin/app.dll" gives
// "bin\\app.dll").
std::string manifestPathOf(const std::string& relative);

// The refusal text of a failure of the manifest library.
std::string signedSourceProblem(const ksnmanifest::Failure& failure);

// Reads and checks the source's manifest into the plan (its signatures,
// its manifest and, when the entry asks for freshness, its timestamp), each
// file read once through the source's descriptor and refused from its size
// when over its limit; false with the plan refused when it does not check
// out. Warns (in the plan and its signature) of an entry without a signed
// name, of a manifest or timestamp expiring within seven days, and of an
// entry that needs every trusted key.
bool verifyPlanSource(Plan* plan);

// The small files the plan reads before it copies anything (the level file,
// the package lists), as the plan read them, hashed against the manifest
// before they are believed; false with the plan refused when one differs.
bool checkSourceBytesBeforeUse(Plan* plan, const std::string& relative, const std::string& bytes);

// Every file the manifest lists is in the source as a regular file; false
// with the plan refused at the first that is missing or of another kind, so
// a share that lacks one file is not half applied.
bool checkManifestFilesPresent(Plan* plan);

// Every copy of the plan is listed by the manifest with the size the plan
// saw; false with the plan refused at the first that is not.
bool checkPlanAgainstManifest(Plan* plan);

// After a signed update (or a signed source found up to date): the
// manifest's sequence and hash become the floor of each key that signed it;
// keys no longer trusted are dropped from the record.
ksnfs::Status recordAppliedSequence(const Plan& plan);

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_SOURCE_SIGNATURE_H_
