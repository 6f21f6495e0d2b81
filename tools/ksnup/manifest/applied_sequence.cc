// Applied-sequence records as small JSON files.
#include "tools/ksnup/manifest/applied_sequence.h"

#include <nlohmann/json.hpp>

#include "tools/ksnup/manifest/content_hash.h"
#include "tools/ksnup/manifest/file_access.h"

namespace ksnmanifest {
namespace {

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

Result<std::uint64_t> AppliedSequences::last(std::int32_t entry, const AppliedTo& to) const {
  std::string path = fileOf(entry);
  Result<std::string> text = readWholeFile(path, kLongestRecord, Problem::kFileMissing);
  if (!text) {
    if (text.failure().problem == Problem::kFileMissing) return std::uint64_t{0};
    return text.failure();
  }
  nlohmann::json record = nlohmann::json::parse(text.value(), nullptr, false);
  auto text_field = [&](const char* name) { return record.contains(name) && record[name].is_string(); };
  const bool firstVersion = record.is_object() && record.size() == 2;
  const bool bound = record.is_object() && record.size() == 4 && text_field("identity") && text_field("target");
  if ((!firstVersion && !bound) || !record.contains("sequence") || !record["sequence"].is_number_unsigned() ||
      !text_field("source"))
    return fail(Problem::kStateMalformed, path, "does not hold an applied sequence");
  if (record["source"].get<std::string>() != textHash(to.source)) return std::uint64_t{0};
  if (bound && (record["identity"].get<std::string>() != to.identity ||
                record["target"].get<std::string>() != textHash(to.target)))
    return std::uint64_t{0};
  return record["sequence"].get<std::uint64_t>();
}

Status AppliedSequences::record(std::int32_t entry, const AppliedTo& to, std::uint64_t sequence) {
  Status folder = makePrivateFolder(folder_);
  if (!folder) return folder;
  nlohmann::json record = {{"sequence", sequence},
                           {"source", textHash(to.source)},
                           {"identity", to.identity},
                           {"target", textHash(to.target)}};
  return writeFileAtomically(fileOf(entry), record.dump() + "\n", 0600);
}

}  // namespace ksnmanifest
