// The walks over entry numbers: one loop that reads each status once and
// stops at the first never-used number, with the three questions the C
// interface asks of it; the walk by position goes on from what the last
// one found, as long as the store has not changed since.
#include "ksnup/api/entry_walk.h"

#include <string>

#include "ksncore/configuration.h"

namespace ksnup {
namespace {

// Calls `visit(number)` for every entry in use from `start` on, until it
// answers true; the answer is that number, or 0 when the walk ran out.
template <class Visit>
int32_t walkEntriesInUse(const PiUpKeyword& reader, int32_t start, Visit visit) {
  for (int32_t number = start; number <= kLastEntryNumber; ++number) {
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText) return 0;
    if (status == inUseText && visit(number)) return number;
  }
  return 0;
}

}  // namespace

int32_t findFreeEntryNumber(const PiUpKeyword& reader) {
  for (int32_t number = kFirstEntryNumber; number <= kLastEntryNumber; ++number) {
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText || status == availableText) return number;
  }
  return 0;
}

namespace {

// What the walks by position found so far in the store's present state: the
// numbers in use in their order, the last number whose status was read, and
// whether the walk ran out there. Kept as a store note (one byte for each),
// so a walk of every position reads each status once, and any change of the
// store, by anyone, forgets it.
const ConfigString kEntriesInUseNote("Update entries in use");

struct EntriesInUse {
  std::string numbers;
  int32_t reached = 0;
  bool ended = false;

  void load() {
    ConfigString note;
    if (!findStoreNote(kEntriesInUseNote, &note) || note.text.size() < 2) return;
    reached = static_cast<unsigned char>(note.text[0]);
    ended = note.text[1] != 0;
    numbers = note.text.substr(2);
  }
  void keep() const {
    std::string text;
    text.push_back(static_cast<char>(reached));
    text.push_back(ended ? 1 : 0);
    text.append(numbers);
    keepStoreNote(kEntriesInUseNote, ConfigString(std::move(text)));
  }
};

}  // namespace

int32_t findEntryInUse(const PiUpKeyword& reader, uint32_t position) {
  EntriesInUse known;
  known.load();
  if (position <= known.numbers.size())
    return static_cast<unsigned char>(known.numbers[position - 1]);
  if (known.ended) return 0;
  // The walk goes on where the last one stopped, as walkEntriesInUse would.
  int32_t found = 0;
  int32_t number = known.reached + 1;
  for (; number <= kLastEntryNumber && found == 0; ++number) {
    known.reached = number;
    ConfigString status = reader.readStatus(number);
    if (status == notFoundText) {
      known.ended = true;
      break;
    }
    if (status != inUseText) continue;
    known.numbers.push_back(static_cast<char>(number));
    if (known.numbers.size() == position) found = number;
  }
  if (known.reached == kLastEntryNumber) known.ended = true;
  known.keep();
  return found;
}

int32_t findEntryByPaths(const PiUpKeyword& reader, int32_t start, std::string_view source,
                         std::string_view target) {
  return walkEntriesInUse(reader, start, [&](int32_t number) {
    // The source decides most misses, so the target is read only when it matched.
    return reader.readSource(number) == source && reader.readTarget(number) == target;
  });
}

}  // namespace ksnup
