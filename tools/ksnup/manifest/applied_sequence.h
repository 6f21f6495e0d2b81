// The sequence number of the last manifest applied to each update entry, so
// that an older manifest (a replayed or frozen source) is refused.
//
// One file per entry in the state folder, applied-sequences/entry-N below
// $XDG_STATE_HOME/kestrin, written atomically:
//   {"sequence": 7, "source": "<BLAKE2b-256 of the entry's source text, hex>"}
// The source is part of the record because entry numbers are reused: a new
// entry under an old number, reading another source, starts afresh.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_

#include <cstdint>
#include <string>

#include "tools/ksnup/manifest/manifest_problem.h"

namespace ksnmanifest {

class AppliedSequences {
 public:
  // `stateFolder` is the kestrin folder of the state ($XDG_STATE_HOME/kestrin).
  explicit AppliedSequences(const std::string& stateFolder);

  std::string fileOf(std::int32_t entry) const;

  // The sequence last applied to `entry` from `source`; 0 when none was (or
  // the record is of another source). A record that cannot be read fails
  // (kStateMalformed, kUnreadable): refusing is safer than starting at 0.
  Result<std::uint64_t> last(std::int32_t entry, const std::string& source) const;

  // Records that `sequence` from `source` was applied to `entry`.
  Status record(std::int32_t entry, const std::string& source, std::uint64_t sequence);

 private:
  std::string folder_;
};

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
