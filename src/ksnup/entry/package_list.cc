// An update entry's package file list in the store: positions 1 to 99 under
// "UPDT.<entry>.Package.<n>.", compact, ended by the first position that
// reads "KSN_NOT_FOUND".
//
// Every operation walks from position 1 and stops at the first empty one, so
// whatever lies beyond a gap stays unseen and the next add fills the gap.
// Nothing is ever deleted from the store: an emptied position holds the text
// "KSN_NOT_FOUND", which reads exactly like a key that was never written.
#include "ksnup/entry/keys.h"
#include "ksnup/entry/store_access.h"
#include "ksnup/update_entry.h"

namespace {

using ksnup::buildKey;
using ksnup::kPackageKey;
using ksnup::readValue;
using ksnup::writeValue;

constexpr int32_t kLastPosition = 99;
// removeAllPackageFiles and removePackageFile look one position past the
// last that adding fills, so a store that holds a hundredth name (written by
// someone else) is still emptied and shifted as one list.
constexpr int32_t kLastWalkedPosition = 100;
// UPRC_PACKAGE_LIST_FULL of the C interface.
constexpr uint32_t kPackageListFull = 6005;

ConfigString readPosition(const PiAdConfiguration& store, int32_t position, int32_t entry) {
  return readValue(store, buildKey(kPackageKey, entry, position));
}

void writePosition(const PiAdConfiguration& store, int32_t position, const ConfigString& value,
                   int32_t entry) {
  writeValue(store, buildKey(kPackageKey, entry, position), value);
}

}  // namespace

ConfigString PiUpKeyword::readPackageFile(int32_t packageNumber, int32_t entry) const {
  return readPosition(*this, packageNumber, entry);
}

// No check for a name already in the list: the list may hold duplicates.
uint32_t PiUpKeyword::addPackageFile(const char* name, int32_t entry) {
  for (int32_t position = 1; position <= kLastPosition; ++position) {
    if (readPosition(*this, position, entry) == notFoundText) {
      writePosition(*this, position, ConfigString(name), entry);
      return 0;
    }
  }
  return kPackageListFull;
}

// Removes the first position holding exactly `name`; every later name moves
// down by one, and the last filled position receives the "KSN_NOT_FOUND"
// read from the position after it.
int32_t PiUpKeyword::removePackageFile(const char* name, int32_t entry) {
  const ConfigString wanted(name);
  bool found = false;
  for (int32_t position = 1; position <= kLastWalkedPosition; ++position) {
    ConfigString value = readPosition(*this, position, entry);
    if (value == notFoundText) break;
    if (!found && !(value == wanted)) continue;
    found = true;
    writePosition(*this, position, readPosition(*this, position + 1, entry), entry);
  }
  return found ? 0 : 1;
}

int32_t PiUpKeyword::removeAllPackageFiles(int32_t entry) {
  for (int32_t position = 1; position <= kLastWalkedPosition; ++position) {
    if (readPosition(*this, position, entry) == notFoundText) break;
    writePosition(*this, position, notFoundText, entry);
  }
  return 0;
}
