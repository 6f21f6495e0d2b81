// Applied-sequence records as small JSON files, read in any of their versions.
#include "manifest/applied_sequence.h"

#include <nlohmann/json.hpp>

#include "manifest/content_hash.h"
#include "fs/durable_file.h"
#include "fs/private_folder.h"
#include "fs/whole_file.h"

namespace ksnmanifest {
namespace {

// Keeps, for each entry, one JSON file of the sequences last applied and hands them back only to a
// caller whose source, identity and target match the stored ones. record() replaces the file
// whole; last() reads it, judges its shape, and then compares what it is bound to. A file of the
// wrong shape is therefore a failure, while a well-formed record of something else is an empty
// state. Both sides must hash source and target through textHash, or no stored record would match
// again.
constexpr std::size_t kLongestRecord = 4096;

std::string textHash(const std::string& source) {
  ContentHasher hasher;
  hasher.update(source.data(), source.size());
  return toHex(hasher.finish().hash);
}

}  // namespace

AppliedSequences::AppliedSequences(const std::string& stateFolder)
    : folder_(stateFolder + "/applied-sequences") {}

std::string AppliedSequences::fileOf(std::int32_t entry) const {
  return folder_ + "/entry-" + std::to_string(entry);
}

Result<AppliedState> AppliedSequences::last(std::int32_t entry, const AppliedTo& to) const {
  std::string path = fileOf(entry);
  Result<std::string> text = ksnfs::readWholeFile(path, kLongestRecord, Problem::kFileMissing, ksnfs::Links::kRefuseLinks);
  if (!text) {
    // Only a missing file means that nothing was applied; a link, an oversized file or a read
    // error goes to the caller as a failure.
    if (text.failure().problem == Problem::kFileMissing) return AppliedState{};
    return text.failure();
  }
  const Failure malformed = fail(Problem::kStateMalformed, path, "does not hold an applied sequence");
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // malformed.
  nlohmann::json record = nlohmann::json::parse(text.value(), nullptr, false);
  // The contains() test must come first: operator[] on a const object is undefined for an absent
  // name.
  auto isText = [&](const nlohmann::json& object, const char* name) {
    return object.contains(name) && object[name].is_string();
  };
  if (!record.is_object() || !isText(record, "source")) return malformed;
  AppliedState state;
  if (record.contains("version")) {
    if (record.size() != 5 || record["version"] != 3 || !isText(record, "identity") || !isText(record, "target") ||
        !record.contains("keys") || !record["keys"].is_object())
      return malformed;
    for (const auto& [id, key] : record["keys"].items()) {
      if (!key.is_object() || key.size() != 2 || !key.contains("sequence") || !key["sequence"].is_number_unsigned() ||
          !isText(key, "manifest"))
        return malformed;
      state.keys[id] = AppliedKey{key["sequence"].get<std::uint64_t>(), key["manifest"].get<std::string>()};
    }
  } else {
    // Two fields are source and sequence, four add identity and target; a record of three fits
    // neither form and is malformed.
    const bool firstVersion = record.size() == 2;
    const bool bound = record.size() == 4 && isText(record, "identity") && isText(record, "target");
    if ((!firstVersion && !bound) || !record.contains("sequence") || !record["sequence"].is_number_unsigned())
      return malformed;
    if (bound && (record["identity"].get<std::string>() != to.identity ||
                  record["target"].get<std::string>() != textHash(to.target)))
      return AppliedState{};
    state.anyKeyFloor = record["sequence"].get<std::uint64_t>();
  }
  if (record["source"].get<std::string>() != textHash(to.source)) return AppliedState{};
  if (record.contains("version") && (record["identity"].get<std::string>() != to.identity ||
                                     record["target"].get<std::string>() != textHash(to.target)))
    return AppliedState{};
  return state;
}

Status AppliedSequences::record(std::int32_t entry, const AppliedTo& to,
                                const std::map<std::string, AppliedKey>& keys) {
  Status folder = ksnfs::makePrivateFolder(folder_);
  if (!folder) return folder;
  // Starts as an object so that an empty map is written as {} and not null, which last() would
  // refuse.
  nlohmann::json byKey = nlohmann::json::object();
  for (const auto& [id, key] : keys) byKey[id] = {{"sequence", key.sequence}, {"manifest", key.manifestHash}};
  // last() insists on exactly these five fields, so adding one here makes new records unreadable
  // there.
  nlohmann::json record = {{"version", 3},
                           {"source", textHash(to.source)},
                           {"identity", to.identity},
                           {"target", textHash(to.target)},
                           {"keys", std::move(byKey)}};
  return ksnfs::writeFileAtomically(fileOf(entry), record.dump() + "\n", 0600);
}

}  // namespace ksnmanifest
