// Reading, writing and replacing the record of placed files (placed_files.h).
#include "update/placed_files.h"

#include <cerrno>
#include <cstdlib>

#include "fs/whole_file.h"
#include "update/file_work.h"

namespace update {
namespace {

bool unescapeInto(std::string_view field, std::string* out) {
  std::optional<std::string> text = unescapeField(field);
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

constexpr const char* kHeader = "ksnup-placed 3";
constexpr const char* kSecondHeader = "ksnup-placed 2";
constexpr const char* kFirstHeader = "ksnup-placed 1";

}  // namespace

std::string placedRecordPath(const JournalPaths& paths, int32_t entry) {
  return paths.folder + "/entry-" + std::to_string(entry) + ".placed";
}
std::string nextPlacedRecordPath(const JournalPaths& paths, int32_t entry) {
  return placedRecordPath(paths, entry) + "-next";
}
std::string earlierPlacedRecordPath(const JournalPaths& paths, int32_t entry) {
  return placedRecordPath(paths, entry) + "-before";
}

std::string encodePlacedFiles(const std::string& identity, const std::string& targetWindows,
                              const PlacedFiles& files) {
  std::string text =
      std::string(kHeader) + "\t" + escapeField(targetWindows) + "\t" + escapeField(identity) + "\n";
  for (const auto& [relative, digest] : files) {
    text += hexOf(digest) + "\t" + std::to_string(digest.size) + "\t" +
            escapeField(relative) + "\n";
  }
  return text;
}

bool decodePlacedFiles(const std::string& text, std::optional<std::string>* identity,
                       std::string* targetWindows, PlacedFiles* files) {
  files->clear();
  std::size_t at = text.find('\n');
  if (at == std::string::npos) return false;
  const std::string header = std::string(kHeader) + "\t";
  const std::string secondHeader = std::string(kSecondHeader) + "\t";
  const std::string first = std::string(kFirstHeader) + "\t";
  const bool current = text.compare(0, header.size(), header) == 0;
  if (current || text.compare(0, secondHeader.size(), secondHeader) == 0) {
    const std::string fields = text.substr(header.size(), at - header.size());
    const std::size_t tab = fields.find('\t');
    std::string named;
    if (tab == std::string::npos || !unescapeInto(fields.substr(0, tab), targetWindows) ||
        !unescapeInto(fields.substr(tab + 1), &named)) {
      return false;
    }
    *identity = named;
  } else if (text.compare(0, first.size(), first) == 0) {
    if (!unescapeInto(text.substr(first.size(), at - first.size()), targetWindows)) return false;
    identity->reset();
  } else {
    return false;
  }
  for (++at; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // a torn last line
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) return false;
    std::optional<PlacedDigest> measured = placedDigestOfHex(std::string_view(line).substr(0, first));
    if (!measured || (!current && measured->kind != HashKind::Blake2b)) return false;
    PlacedDigest digest = *measured;
    const std::string size = line.substr(first + 1, second - first - 1);
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    digest.size = std::strtoull(size.c_str(), nullptr, 10);
    if (errno != 0) return false;
    std::string relative;
    if (!unescapeInto(line.substr(second + 1), &relative) || relative.empty()) return false;
    (*files)[relative] = digest;
  }
  return true;
}

Result<bool> readPlacedFiles(const JournalPaths& paths, int32_t entry, const std::string& identity,
                             const std::string& targetWindows, PlacedFiles* files) {
  files->clear();
  const std::string path = placedRecordPath(paths, entry);
  if (!stateOfPath(path).exists) return false;
  ksnfs::Result<std::string> text = readRecord(path);
  if (!text) return callFailure(Problem::kUnreadable, "cannot read the record of placed files", path, errorOf(text));
  std::string recordedTarget;
  std::optional<std::string> recordedIdentity;
  if (!decodePlacedFiles(*text, &recordedIdentity, &recordedTarget, files)) {
    files->clear();
    return failure(Problem::kStateMalformed, "the record of placed files \"" + path + "\" is damaged");
  }
  if (recordedTarget != targetWindows || (recordedIdentity && *recordedIdentity != identity)) {
    files->clear();
    return false;
  }
  return true;
}

namespace {

// The renames and removals of records are durable before the journal that
// would do them again goes: a power cut could otherwise keep the journal's
// end and lose them, leaving the record of the other tree for good.
Status syncRecordFolder(const JournalPaths& paths) {
  if (int e = errorOf(syncPath(paths.folder))) return callFailure(Problem::kWriteFailed, "cannot make durable", paths.folder, e);
  return Done{};
}

}  // namespace

Status promotePlacedRecord(const JournalPaths& paths, int32_t entry) {
  const std::string next = nextPlacedRecordPath(paths, entry);
  if (!stateOfPath(next).exists) return Done{};
  const std::string record = placedRecordPath(paths, entry);
  const std::string earlier = earlierPlacedRecordPath(paths, entry);
  // A run finished twice finds the record already moved aside and the next
  // one still there: it only has the second rename left to do.
  if (stateOfPath(record).exists) {
    if (int e = errorOf(renameFile(record, earlier))) {
      return callFailure(Problem::kWriteFailed, "cannot keep the record of placed files", record, e);
    }
  }
  if (int e = errorOf(renameFile(next, record))) {
    return callFailure(Problem::kWriteFailed, "cannot put in place the record of placed files", next, e);
  }
  return syncRecordFolder(paths);
}

Status restorePlacedRecord(const JournalPaths& paths, int32_t entry) {
  const std::string record = placedRecordPath(paths, entry);
  const std::string earlier = earlierPlacedRecordPath(paths, entry);
  // A copy, not a rename: a rollback killed after this step does it again
  // and must find the record before the update still there.
  if (stateOfPath(earlier).exists) {
    ksnfs::Result<std::string> text = readRecord(earlier);
    if (!text) return callFailure(Problem::kWriteFailed, "cannot read the record of placed files", earlier, errorOf(text));
    const Status written = ksnfs::writeFileAtomically(record, *text, 0600);
    if (!written) return failure(Problem::kWriteFailed, "cannot put back the record of placed files: " + written.failure().message());
  } else if (int e = errorOf(removeFile(record))) {
    return callFailure(Problem::kWriteFailed, "cannot remove the record of placed files", record, e);
  }
  return syncRecordFolder(paths);
}

}  // namespace update
