// PiUpKeyword's store operations on an entry's attributes: one read or write
// of one key per call, the packed attributes word, the reset to a free slot,
// and the bulk load and save of the in-memory copies.
//
// None of them keeps state between calls or reports a failure: a key that
// holds nothing reads as "KSN_NOT_FOUND", which the flag rules then turn
// into their defaults (set for four flags, clear for Backlevel).
#include "ksnup/entry/identity.h"
#include "ksnup/entry/keys.h"
#include "ksnup/entry/store_access.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

#include <string>

using ksnup::buildKey;
using ksnup::readValue;
using ksnup::writeValue;
using ksnup::kFlagClearText;
using ksnup::kFlagSetText;
using ksnup::kEmptyText;
using ksnup::kStatusKey;
using ksnup::kDescriptionKey;
using ksnup::kSourceKey;
using ksnup::kTargetKey;
using ksnup::kTimeKey;
using ksnup::kOnePassKey;
using ksnup::kSubDirectoryKey;
using ksnup::kPkgDrivenKey;
using ksnup::kFileDrivenKey;
using ksnup::kBacklevelKey;
using ksnup::kCallbackDLLKey;
using ksnup::kRequireSignatureKey;
using ksnup::kHeldKey;
using ksnup::kRemoveDroppedKey;

namespace {

// Turns the shared key template into this entry's own key and returns what the store holds under
// it, unchanged. The not-found text therefore reaches the caller as an ordinary string, and each
// caller below decides what it means.
ConfigString readText(const PiAdConfiguration& store, const ConfigString& keyTemplate,
                      int32_t entry) {
  return readValue(store, buildKey(keyTemplate, entry));
}

// The counterpart of readText, building the key the same way so that both meet at one place in the
// store. The value comes before the entry number here, unlike in the readers.
void writeText(const PiAdConfiguration& store, const ConfigString& keyTemplate,
               const ConfigString& value, int32_t entry) {
  writeValue(store, buildKey(keyTemplate, entry), value);
}

// OnePass, SubDirectory, PkgDriven and FileDriven: anything but "0" is set,
// so a flag that was never written counts as set.
int32_t readFlagSetUnlessZero(const PiAdConfiguration& store, const ConfigString& keyTemplate,
                              int32_t entry) {
  // Only an exact match with "0" clears the flag. The not-found text, an emptied key and stray
  // text such as "00" all give 1, so a caller that wants the flag clear has to store the zero.
  return readText(store, keyTemplate, entry) == kFlagClearText ? 0 : 1;
}

// Backlevel: only "1" is set, so a flag that was never written counts as clear.
int32_t readFlagSetOnlyIfOne(const PiAdConfiguration& store, const ConfigString& keyTemplate,
                             int32_t entry) {
  // The mirror image of the rule above: the not-found text, an emptied key and "01" all give 0.
  return readText(store, keyTemplate, entry) == kFlagSetText ? 1 : 0;
}

// Any nonzero flag is stored as "1", negative values included, so callers may pass a masked bit
// without first reducing it to 0 or 1.
void writeFlag(const PiAdConfiguration& store, const ConfigString& keyTemplate, int32_t flag,
               int32_t entry) {
  writeText(store, keyTemplate, flag != 0 ? kFlagSetText : kFlagClearText, entry);
}

}  // namespace

ConfigString PiUpKeyword::readTime(int32_t entry) const { return readText(*this, kTimeKey, entry); }
void PiUpKeyword::writeTime(const ConfigString& value, int32_t entry) {
  writeText(*this, kTimeKey, value, entry);
}
// Like the readers of time, description, target, source and callback DLL, this hands the not-found
// text through, so a caller has to compare with it before using the result as a real value.
ConfigString PiUpKeyword::readStatus(int32_t entry) const {
  return readText(*this, kStatusKey, entry);
}
void PiUpKeyword::writeStatus(const ConfigString& value, int32_t entry) {
  writeText(*this, kStatusKey, value, entry);
}
ConfigString PiUpKeyword::readDescription(int32_t entry) const {
  return readText(*this, kDescriptionKey, entry);
}
void PiUpKeyword::writeDescription(const ConfigString& value, int32_t entry) {
  writeText(*this, kDescriptionKey, value, entry);
}
ConfigString PiUpKeyword::readTarget(int32_t entry) const {
  return readText(*this, kTargetKey, entry);
}
void PiUpKeyword::writeTarget(const ConfigString& value, int32_t entry) {
  writeText(*this, kTargetKey, value, entry);
}
ConfigString PiUpKeyword::readSource(int32_t entry) const {
  return readText(*this, kSourceKey, entry);
}
void PiUpKeyword::writeSource(const ConfigString& value, int32_t entry) {
  writeText(*this, kSourceKey, value, entry);
}
ConfigString PiUpKeyword::readCallbackDLL(int32_t entry) const {
  return readText(*this, kCallbackDLLKey, entry);
}
void PiUpKeyword::writeCallbackDLL(const ConfigString& value, int32_t entry) {
  writeText(*this, kCallbackDLLKey, value, entry);
}

int32_t PiUpKeyword::readOnePass(int32_t entry) const {
  return readFlagSetUnlessZero(*this, kOnePassKey, entry);
}
void PiUpKeyword::writeOnePass(int32_t flag, int32_t entry) {
  writeFlag(*this, kOnePassKey, flag, entry);
}
int32_t PiUpKeyword::readBacklevel(int32_t entry) const {
  return readFlagSetOnlyIfOne(*this, kBacklevelKey, entry);
}
void PiUpKeyword::writeBacklevel(int32_t flag, int32_t entry) {
  writeFlag(*this, kBacklevelKey, flag, entry);
}
namespace {

// Empties a key of the entry's own, so that it reads as never written.
void clearValue(const PiUpKeyword& store, const ConfigString& keyTemplate, int32_t entry) {
  // This suits the keys whose readers take empty text for absent or clear. For a key read by
  // readFlagSetUnlessZero it would do the opposite of clearing, because empty text is not "0" and
  // the flag would read as set.
  writeValue(store, buildKey(keyTemplate, entry), kEmptyText);
}

}  // namespace

// This flag has a key of its own outside the packed attributes word. resetEntry, saveAll and
// loadAll do not name it either, so a caller that wants it changed has to write or clear it
// separately.
int32_t PiUpKeyword::readRequireSignature(int32_t entry) const {
  return readFlagSetOnlyIfOne(*this, kRequireSignatureKey, entry);
}
void PiUpKeyword::writeRequireSignature(int32_t flag, int32_t entry) {
  writeFlag(*this, kRequireSignatureKey, flag, entry);
}
void PiUpKeyword::clearRequireSignature(int32_t entry) {
  clearValue(*this, kRequireSignatureKey, entry);
}

namespace {

// A small decimal number of a policy key: `absent` when the key holds
// nothing, `damaged` when it holds anything but digits from `low` to `high`.
int32_t readPolicyNumber(const PiUpKeyword& store, const ConfigString& keyTemplate, int32_t entry,
                         int32_t low, int32_t high, int32_t absent, int32_t damaged) {
  const ConfigString text = readText(store, keyTemplate, entry);
  // Both forms count as absent: the not-found text for a key that was never written, and empty
  // text for one that clearValue has emptied.
  if (text == notFoundText || text.text.empty()) return absent;
  // The length check comes before the loop, so the value cannot pass 9999 and the multiplication
  // cannot overflow. It counts characters, not size: "0012" reads as 12, but "00012" is damaged.
  if (text.text.size() > 4) return damaged;
  int32_t value = 0;
  for (char c : text.text) {
    // Signs, blanks and units are refused along with other text, so "-1", " 5" and "24h" all give
    // the damaged value.
    if (c < '0' || c > '9') return damaged;
    value = value * 10 + (c - '0');
  }
  return value < low || value > high ? damaged : value;
}

void writePolicyNumber(const PiUpKeyword& store, const ConfigString& keyTemplate, int32_t value,
                       int32_t low, int32_t high, int32_t entry) {
  // Out-of-range values are pulled to the nearer bound instead of being refused, so what is stored
  // reads back as a valid number. With bounds 1 and 9, 0 is stored as "1" and 12 as "9". An upper
  // bound above 9999 would break this, since the reader takes at most four characters.
  const int32_t kept = value < low ? low : value > high ? high : value;
  writeText(store, keyTemplate, ConfigString(std::to_string(kept).c_str()), entry);
}

}  // namespace

// Unlike the other text readers, this one turns the not-found text into an empty string, so a name
// never written and one cleared look the same to the caller.
ConfigString PiUpKeyword::readSignedName(int32_t entry) const {
  const ConfigString text = readText(*this, ksnup::kSignedNameKey, entry);
  return text == notFoundText ? ConfigString("") : text;
}
void PiUpKeyword::writeSignedName(const ConfigString& name, int32_t entry) {
  writeText(*this, ksnup::kSignedNameKey, name, entry);
}
// An absent key asks for one signature, while a damaged one asks for nine, the top of the range,
// so unreadable text never lowers the count. "3" gives 3, and both "0" and "12" give 9.
int32_t PiUpKeyword::readSignaturesRequired(int32_t entry) const {
  return readPolicyNumber(*this, ksnup::kSignaturesRequiredKey, entry, 1, 9, 1, 9);
}
void PiUpKeyword::writeSignaturesRequired(int32_t count, int32_t entry) {
  writePolicyNumber(*this, ksnup::kSignaturesRequiredKey, count, 1, 9, entry);
}
// Absent gives 0 but damaged gives 1, which keeps a spoiled key from reading like one that was
// never set. A stored "9000" is out of range and gives 1, whereas writeFreshnessHours(9000) stores
// "8760".
int32_t PiUpKeyword::readFreshnessHours(int32_t entry) const {
  return readPolicyNumber(*this, ksnup::kFreshnessHoursKey, entry, 0, 8760, 0, 1);
}
void PiUpKeyword::writeFreshnessHours(int32_t hours, int32_t entry) {
  writePolicyNumber(*this, ksnup::kFreshnessHoursKey, hours, 0, 8760, entry);
}
// Afterwards the three readers give an empty name, 1 signature and 0 hours. The RequireSignature
// flag is a separate key and keeps its value.
void PiUpKeyword::clearSignaturePolicy(int32_t entry) {
  clearValue(*this, ksnup::kSignedNameKey, entry);
  clearValue(*this, ksnup::kSignaturesRequiredKey, entry);
  clearValue(*this, ksnup::kFreshnessHoursKey, entry);
}
int32_t PiUpKeyword::readHeld(int32_t entry) const {
  return readFlagSetOnlyIfOne(*this, kHeldKey, entry);
}
void PiUpKeyword::writeHeld(int32_t flag, int32_t entry) { writeFlag(*this, kHeldKey, flag, entry); }
void PiUpKeyword::clearHeld(int32_t entry) {
  clearValue(*this, kHeldKey, entry);
}
int32_t PiUpKeyword::readRemoveDropped(int32_t entry) const {
  return readFlagSetOnlyIfOne(*this, kRemoveDroppedKey, entry);
}
void PiUpKeyword::writeRemoveDropped(int32_t flag, int32_t entry) {
  writeFlag(*this, kRemoveDroppedKey, flag, entry);
}
void PiUpKeyword::clearRemoveDropped(int32_t entry) {
  clearValue(*this, kRemoveDroppedKey, entry);
}
ConfigString PiUpKeyword::readIdentity(int32_t entry) const {
  // The qualification is needed: inside the class the plain name finds this member first, which
  // hides the namespace function and does not take two arguments.
  return ksnup::readIdentity(*this, entry);
}
int32_t PiUpKeyword::readSubDirectory(int32_t entry) const {
  return readFlagSetUnlessZero(*this, kSubDirectoryKey, entry);
}
void PiUpKeyword::writeSubDirectory(int32_t flag, int32_t entry) {
  writeFlag(*this, kSubDirectoryKey, flag, entry);
}
int32_t PiUpKeyword::readPkgDriven(int32_t entry) const {
  return readFlagSetUnlessZero(*this, kPkgDrivenKey, entry);
}
void PiUpKeyword::writePkgDriven(int32_t flag, int32_t entry) {
  writeFlag(*this, kPkgDrivenKey, flag, entry);
}
int32_t PiUpKeyword::readFileDriven(int32_t entry) const {
  return readFlagSetUnlessZero(*this, kFileDrivenKey, entry);
}
void PiUpKeyword::writeFileDriven(int32_t flag, int32_t entry) {
  writeFlag(*this, kFileDrivenKey, flag, entry);
}

// The word is built from the stored flags, not the in-memory copies, and takes on each flag's
// default. An entry with none of the five keys written gives every bit here except
// UPATTR_BACKLEVEL.
uint32_t PiUpKeyword::readAttributes(int32_t entry) const {
  uint32_t attributes = 0;
  if (readOnePass(entry)) attributes |= UPATTR_ONE_PASS;
  if (readFileDriven(entry)) attributes |= UPATTR_FILE_DRIVEN;
  if (readPkgDriven(entry)) attributes |= UPATTR_PKG_DRIVEN;
  if (readSubDirectory(entry)) attributes |= UPATTR_SUB_DIRECTORY;
  if (readBacklevel(entry)) attributes |= UPATTR_BACKLEVEL;
  return attributes;
}

// Every flag is written on every call, so the word fully replaces what was
// stored; bits without a flag (0x2 and the rest) are dropped.
void PiUpKeyword::writeAttributes(uint32_t attributes, int32_t entry) {
  // The masked bit is passed as it is, because writeFlag only asks whether it is nonzero.
  writeSubDirectory(static_cast<int32_t>(attributes & UPATTR_SUB_DIRECTORY), entry);
  writeFileDriven(static_cast<int32_t>(attributes & UPATTR_FILE_DRIVEN), entry);
  writePkgDriven(static_cast<int32_t>(attributes & UPATTR_PKG_DRIVEN), entry);
  writeOnePass(static_cast<int32_t>(attributes & UPATTR_ONE_PASS), entry);
  writeBacklevel(static_cast<int32_t>(attributes & UPATTR_BACKLEVEL), entry);
}

// The values of a free slot. The in-memory copies are left as they are: a
// reset concerns the store only.
void PiUpKeyword::resetEntry(int32_t entry) {
  writeStatus(availableText, entry);
  writeTarget(kEmptyText, entry);
  writeSource(kEmptyText, entry);
  writeDescription(kEmptyText, entry);
  writeTime(neverUpdatedText, entry);
  // The zeros for OnePass, SubDirectory and PkgDriven have to be stored explicitly, since emptying
  // those keys would make them read as set.
  writeOnePass(0, entry);
  writeSubDirectory(0, entry);
  writePkgDriven(0, entry);
  writeFileDriven(1, entry);
  writeBacklevel(0, entry);
  removeAllPackageFiles(entry);
  writeCallbackDLL(kEmptyText, entry);
}

// The check comes before the first write, so a refused save changes nothing in the store. A result
// of 0 means only that the writes were issued, as none of them reports a failure.
int32_t PiUpKeyword::saveAll(int32_t entry) {
  if (writable_ != 1) return 1;
  writeStatus(status_, entry);
  writeTarget(target_, entry);
  writeSource(source_, entry);
  writeDescription(description_, entry);
  writeTime(time_, entry);
  writeOnePass(onePass_, entry);
  writeSubDirectory(subDirectory_, entry);
  writePkgDriven(pkgDriven_, entry);
  writeFileDriven(fileDriven_, entry);
  writeCallbackDLL(callbackDLL_, entry);
  writeBacklevel(backlevel_, entry);
  return 0;
}

// Takes the stored values through the same readers, so the setters receive defaults as well: 1 for
// an unwritten OnePass, 0 for an unwritten Backlevel, and the not-found text for an unwritten
// status. The result is 0 even when the entry has nothing stored, so it cannot serve as a test for
// an entry in use.
int32_t PiUpKeyword::loadAll(int32_t entry) {
  setStatus(readStatus(entry));
  setTarget(readTarget(entry));
  setSource(readSource(entry));
  setDescription(readDescription(entry));
  setTime(readTime(entry));
  setOnePass(readOnePass(entry));
  setSubDirectory(readSubDirectory(entry));
  setPkgDriven(readPkgDriven(entry));
  setFileDriven(readFileDriven(entry));
  setCallbackDLL(readCallbackDLL(entry));
  setBacklevel(readBacklevel(entry));
  return 0;
}
