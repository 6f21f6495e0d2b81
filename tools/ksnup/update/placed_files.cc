// Reading, writing and replacing the record of placed files (placed_files.h).
#include "update/placed_files.h"

#include <charconv>
#include <cerrno>
#include <cstdlib>

#include "fs/whole_file.h"
#include "update/file_work.h"

namespace update {
namespace {

// Keeps an entry's record of placed files as text, one header line and then one line per file, and
// moves it between its three names in the state folder. Reading goes through decodeHeader and
// decodeLine, which take three versions of the format; writing goes through headerOf and
// appendLine, which give the current one. mergePlacedFiles walks the old text and the sorted
// changes side by side, so that lines without a change are copied and not rebuilt.
// promotePlacedRecord puts an update's next record in place, restorePlacedRecord goes back to the
// one before, and both can be run again after being cut short.
bool unescapeInto(std::string_view field, std::string* out) {
  std::optional<std::string> text = unescapeField(field);
  if (!text) return false;
  *out = std::move(*text);
  return true;
}

// New text carries kHeader; the other two are only recognised when reading.
constexpr const char* kHeader = "ksnup-placed 3";
constexpr const char* kSecondHeader = "ksnup-placed 2";
constexpr const char* kFirstHeader = "ksnup-placed 1";

}  // namespace

// For entry 3 the name ends in entry-3.placed; the next and the earlier record add their suffix to
// it, so all three share one folder and one sync of it covers the renames.
std::string placedRecordPath(const JournalPaths& paths, int32_t entry) {
  return paths.folder + "/entry-" + std::to_string(entry) + ".placed";
}
std::string nextPlacedRecordPath(const JournalPaths& paths, int32_t entry) {
  return placedRecordPath(paths, entry) + "-next";
}
std::string earlierPlacedRecordPath(const JournalPaths& paths, int32_t entry) {
  return placedRecordPath(paths, entry) + "-before";
}

namespace {

// As first made it stands for no record: mergePlacedFiles leaves it so when `before` is empty.
struct PlacedHeader {
  std::optional<std::string> identity;  // none in a first-version record
  std::string targetWindows;
  bool current = false;  // of this version: its hashes may be XXH3-128 too
  std::size_t end = 0;   // where the first file's line begins
};

bool decodeHeader(std::string_view text, PlacedHeader* header) {
  const std::size_t at = text.find('\n');
  if (at == std::string_view::npos) return false;
  // The tab is part of the match, so a header such as "ksnup-placed 30" is not taken for version
  // 3.
  const std::string current = std::string(kHeader) + "\t";
  const std::string second = std::string(kSecondHeader) + "\t";
  const std::string first = std::string(kFirstHeader) + "\t";
  header->end = at + 1;
  header->current = text.compare(0, current.size(), current) == 0;
  if (header->current || text.compare(0, second.size(), second) == 0) {
    // The prefixes of versions 2 and 3 have the same length, so current.size() skips either one.
    // What is left of a header for target D: and identity id is "D:", a tab and "id", split at
    // that tab.
    const std::string_view fields = text.substr(current.size(), at - current.size());
    const std::size_t tab = fields.find('\t');
    std::string named;
    if (tab == std::string_view::npos || !unescapeInto(fields.substr(0, tab), &header->targetWindows) ||
        !unescapeInto(fields.substr(tab + 1), &named)) {
      return false;
    }
    header->identity = std::move(named);
    return true;
  }
  if (text.compare(0, first.size(), first) != 0) return false;
  header->identity.reset();
  return unescapeInto(text.substr(first.size(), at - first.size()), &header->targetWindows);
}

// The file's line at `*at` (moved past it); false when it is not one.
bool decodeLine(std::string_view text, bool current, std::size_t* at, std::string* relative,
                PlacedDigest* digest) {
  const std::size_t end = text.find('\n', *at);
  if (end == std::string_view::npos) return false;  // a torn last line
  const std::string_view line = text.substr(*at, end - *at);
  *at = end + 1;
  const std::size_t first = line.find('\t');
  // npos is passed on when there is no first tab: npos + 1 would wrap to 0 and start the search
  // over.
  const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
  if (second == std::string_view::npos) return false;
  std::optional<PlacedDigest> measured = placedDigestOfHex(line.substr(0, first));
  // The number of digits sets the kind, so a BLAKE2b-256 hash cut to 32 digits would pass as
  // XXH3-128; in a record of an older version this refuses it.
  if (!measured || (!current && measured->kind != HashKind::Blake2b)) return false;
  *digest = *measured;
  const std::string_view size = line.substr(first + 1, second - first - 1);
  // from_chars takes no sign for an unsigned number and reports an overflow, but it stops quietly
  // at a character that is no digit: of "12x" it reads 12, so `stop` must also be the end of the
  // field.
  const auto [stop, error] = std::from_chars(size.data(), size.data() + size.size(), digest->size);
  if (size.empty() || error != std::errc() || stop != size.data() + size.size()) return false;
  return unescapeInto(line.substr(second + 1), relative) && !relative->empty();
}

void appendLine(std::string* text, std::string_view relative, const PlacedDigest& digest) {
  text->append(hexOf(digest)).append(1, '\t').append(std::to_string(digest.size)).append(1, '\t');
  text->append(escapeField(relative)).append(1, '\n');
}

std::string headerOf(const std::string& identity, const std::string& targetWindows) {
  return std::string(kHeader) + "\t" + escapeField(targetWindows) + "\t" + escapeField(identity) + "\n";
}

// The merge of a record whose lines are out of path order: read whole,
// changed and written again.
std::optional<std::string> mergeUnordered(const std::string& identity, const std::string& targetWindows,
                                          std::string_view before, const std::vector<PlacedChange>& changes) {
  PlacedFiles files;
  std::optional<std::string> ignored;
  std::string target;
  if (!decodePlacedFiles(before, &ignored, &target, &files)) return std::nullopt;
  // Applied in order, so the last change of a path wins, as with takeChange. Of a path with two
  // lines in the old record, the map has already kept the later one.
  for (const PlacedChange& change : changes) {
    if (change.digest != nullptr) files[std::string(change.relative)] = *change.digest;
    else files.erase(std::string(change.relative));
  }
  return encodePlacedFiles(identity, targetWindows, files);
}

}  // namespace

std::string encodePlacedFiles(const std::string& identity, const std::string& targetWindows,
                              const PlacedFiles& files) {
  std::string text = headerOf(identity, targetWindows);
  // The map walks its paths in byte order, which is the order mergePlacedFiles needs for its
  // single pass.
  for (const auto& [relative, digest] : files) {
    appendLine(&text, relative, digest);
  }
  return text;
}

bool decodePlacedFiles(std::string_view text, std::optional<std::string>* identity,
                       std::string* targetWindows, PlacedFiles* files) {
  files->clear();
  PlacedHeader header;
  if (!decodeHeader(text, &header)) return false;
  // A header with no lines after it is a whole record of no files. On a bad line `files` keeps the
  // lines read so far, while `identity` and `targetWindows` stay untouched.
  for (std::size_t at = header.end; at < text.size();) {
    std::string relative;
    PlacedDigest digest;
    if (!decodeLine(text, header.current, &at, &relative, &digest)) return false;
    (*files)[std::move(relative)] = digest;
  }
  *identity = std::move(header.identity);
  *targetWindows = std::move(header.targetWindows);
  return true;
}

std::optional<std::string> mergePlacedFiles(const std::string& identity, const std::string& targetWindows,
                                            std::string_view before, const std::vector<PlacedChange>& changes) {
  std::string text = headerOf(identity, targetWindows);
  // 64 bytes a change is only an estimate; longer lines make the string grow again.
  text.reserve(before.size() + changes.size() * 64);
  std::size_t next = 0;
  // The last change of the path at `next`, moved past all of that path's.
  auto takeChange = [&]() -> const PlacedChange& {
    while (next + 1 < changes.size() && changes[next + 1].relative == changes[next].relative) ++next;
    return changes[next++];
  };
  auto put = [&](const PlacedChange& change) {
    if (change.digest != nullptr) appendLine(&text, change.relative, *change.digest);
  };
  PlacedHeader header;
  if (!before.empty() && !decodeHeader(before, &header)) return std::nullopt;
  std::string previous;
  // Both sides are in path order, so one pass is enough: with b and d/e in the record and a change
  // to c, b is copied, c is written once d/e is reached, and then d/e is copied.
  for (std::size_t at = header.end; !before.empty() && at < before.size();) {
    const std::size_t start = at;
    std::string relative;
    PlacedDigest digest;
    if (!decodeLine(before, header.current, &at, &relative, &digest)) return std::nullopt;
    // Lines out of path order are read into files and written again whole.
    if (start != header.end && relative <= previous) return mergeUnordered(identity, targetWindows, before, changes);
    while (next < changes.size() && changes[next].relative < relative) put(takeChange());
    if (next < changes.size() && changes[next].relative == relative) {
      put(takeChange());
    } else {
      // Copied as it stands, even from an older record to the current header: the 64 digits of its
      // hash still name their kind.
      text.append(before.substr(start, at - start));
    }
    previous = std::move(relative);
  }
  while (next < changes.size()) put(takeChange());
  return text;
}

Result<bool> readPlacedFiles(const JournalPaths& paths, int32_t entry, const std::string& identity,
                             const std::string& targetWindows, PlacedFiles* files) {
  files->clear();
  const std::string path = placedRecordPath(paths, entry);
  // Asked first, so that a missing record is a plain false and only one that exists but cannot be
  // read is a failure.
  if (!stateOfPath(path).exists) return false;
  ksnfs::Result<std::string> text = readRecord(path);
  if (!text) return callFailure(Problem::kUnreadable, "cannot read the record of placed files", path, errorOf(text));
  std::string recordedTarget;
  std::optional<std::string> recordedIdentity;
  if (!decodePlacedFiles(*text, &recordedIdentity, &recordedTarget, files)) {
    // The lines before the bad one are already in the map and must not reach the caller.
    files->clear();
    return failure(Problem::kStateMalformed, "the record of placed files \"" + path + "\" is damaged");
  }
  if (recordedTarget != targetWindows || (recordedIdentity && *recordedIdentity != identity)) {
    files->clear();
    return false;
  }
  return true;
}

std::string readPlacedText(const JournalPaths& paths, int32_t entry, const std::string& identity,
                           const std::string& targetWindows) {
  ksnfs::Result<std::string> text = readRecord(placedRecordPath(paths, entry));
  PlacedHeader header;
  // Only the header is checked here; a bad line further on makes mergePlacedFiles return nothing.
  if (!text || !decodeHeader(*text, &header) || header.targetWindows != targetWindows ||
      (header.identity && *header.identity != identity)) {
    return {};
  }
  return std::move(*text);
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
  // A second call after a full promotion stops here; going on would move the current record over
  // the earlier one.
  if (!stateOfPath(next).exists) return Done{};
  const std::string record = placedRecordPath(paths, entry);
  const std::string earlier = earlierPlacedRecordPath(paths, entry);
  // A run finished twice finds the record already moved aside and the next
  // one still there: it only has the second rename left to do.
  if (stateOfPath(record).exists) {
    // The old record goes aside first: renaming the next one over it would lose the text a
    // rollback copies back.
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
  // Reached after a removal as well, so that having no record is made as durable as a restored
  // one.
  return syncRecordFolder(paths);
}

}  // namespace update
