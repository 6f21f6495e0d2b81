// The sequence number of the last manifest applied to each update entry, so
// that an older manifest (a replayed or frozen source) is refused.
//
// One file per entry in the state folder, applied-sequences/entry-N below
// $XDG_STATE_HOME/kestrin, written atomically:
//   {"sequence": 7, "source": "<BLAKE2b-256 of the entry's source text, hex>",
//    "identity": "<the entry's identity>", "target": "<BLAKE2b-256 of its target text>"}
// The entry's identity, source and target are part of the record because
// entry numbers are reused: a new entry under an old number, or an entry
// given another source or target, starts afresh. A record of the first
// version holds the sequence and the source only, and is matched by its
// source alone.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "tools/ksnup/manifest/manifest_problem.h"

namespace ksnmanifest {

// Whose sequence a record is: the entry's source, identity and target, as
// the store holds them.
struct AppliedTo {
  AppliedTo(std::string source, std::string identity = {}, std::string target = {})
      : source(std::move(source)), identity(std::move(identity)), target(std::move(target)) {}
  std::string source;
  std::string identity;
  std::string target;
};

class AppliedSequences {
 public:
  // `stateFolder` is the kestrin folder of the state ($XDG_STATE_HOME/kestrin).
  explicit AppliedSequences(const std::string& stateFolder);

  std::string fileOf(std::int32_t entry) const;

  // The sequence last applied to `entry` as `to` names it; 0 when none was
  // (or the record is of another source, identity or target). A record that
  // cannot be read fails (kStateMalformed, kUnreadable): refusing is safer
  // than starting at 0.
  Result<std::uint64_t> last(std::int32_t entry, const AppliedTo& to) const;

  // Records that `sequence` was applied to `entry` as `to` names it.
  Status record(std::int32_t entry, const AppliedTo& to, std::uint64_t sequence);

 private:
  std::string folder_;
};

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
