// What each update entry last had applied from its signed source, per
// signing key, so that an older manifest (a replayed or frozen source) and
// another manifest at an equal sequence are refused.
//
// One file per entry in the state folder, applied-sequences/entry-N below
// $XDG_STATE_HOME/kestrin, written atomically:
//   {"version": 3, "source": "<BLAKE2b-256 of the entry's source text, hex>",
//    "identity": "<the entry's identity>", "target": "<BLAKE2b-256 of its target text>",
//    "keys": {"<key id>": {"sequence": 7, "manifest": "<BLAKE2b-256 of the manifest, hex>"}}}
// The entry's identity, source and target are part of the record because
// entry numbers are reused: a new entry under an old number, or an entry
// given another source or target, starts afresh.
//
// Records of earlier versions stay readable. They hold one "sequence" for
// the entry and no key: a record of the first version holds the source
// beside it and is matched by its source alone, one of the second version
// holds identity and target too. Such a sequence reads as a floor for every
// key (`anyKeyFloor`): a lower sequence is refused, an equal one taken,
// since no hash says which manifest it was. The entry's next signed update
// writes the per-key form, and from then on only the keys that signed count.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "manifest/manifest_problem.h"

namespace ksnmanifest {

// Whose sequences a record holds: the entry's source, identity and target,
// as the store holds them.
struct AppliedTo {
  AppliedTo(std::string source, std::string identity = {}, std::string target = {})
      : source(std::move(source)), identity(std::move(identity)), target(std::move(target)) {}
  std::string source;
  std::string identity;
  std::string target;
};

// The sequence and manifest a key last had applied to an entry.
struct AppliedKey {
  std::uint64_t sequence = 0;
  std::string manifestHash;  // hex
  bool operator==(const AppliedKey&) const = default;
};

struct AppliedState {
  std::uint64_t anyKeyFloor = 0;              // from a record of an earlier version; 0 for none
  std::map<std::string, AppliedKey> keys;     // by key id
  bool operator==(const AppliedState&) const = default;
};

class AppliedSequences {
 public:
  // `stateFolder` is the kestrin folder of the state ($XDG_STATE_HOME/kestrin).
  explicit AppliedSequences(const std::string& stateFolder);

  std::string fileOf(std::int32_t entry) const;

  // What was applied to `entry` as `to` names it; nothing when none was (or
  // the record is of another source, identity or target). A record that
  // cannot be read fails (kStateMalformed, kUnreadable): refusing is safer
  // than starting afresh.
  Result<AppliedState> last(std::int32_t entry, const AppliedTo& to) const;

  // Records the keys' sequences for `entry` as `to` names it, in place of
  // what was there.
  Status record(std::int32_t entry, const AppliedTo& to, const std::map<std::string, AppliedKey>& keys);

 private:
  std::string folder_;
};

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_APPLIED_SEQUENCE_H_
