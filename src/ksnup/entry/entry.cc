// PiUpEntry: the running state of an update on top of its keyword record --
// the entry number, the two string lists the update program hands over, the
// two byte totals and two integers of the caller's own.
//
// The totals use unsigned 64-bit sums, which wrap by definition, and are read
// back as signed numbers: nothing here checks for overflow, and nothing here
// can make the arithmetic undefined either.
#include "ksnup/engine.h"
#include "ksnup/update_entry.h"

namespace {

uint64_t fileSizeOf(const WIN32_FIND_DATAA& record) {
  return (uint64_t{record.nFileSizeHigh} << 32) | record.nFileSizeLow;
}

int64_t wrappingAdd(int64_t total, uint64_t amount) {
  return static_cast<int64_t>(static_cast<uint64_t>(total) + amount);
}

// Releases a list the entry owns: the strings and nodes the builder
// allocated, then the list object. clear() comes first so the list's own
// destructor finds nothing left to release.
void releaseList(PointerList* list) {
  if (list == nullptr) return;
  for (PointerListNode* node = list->first(); node != nullptr;) {
    PointerListNode* next = node->next;
    delete node->string;
    delete node;
    node = next;
  }
  list->clear();
  delete list;
}

}  // namespace

PiUpEntry::PiUpEntry() : PiUpKeyword(1) { timeText_[0] = '\0'; }

// The lists stay with whoever still points at them: callers that want them
// released set both to null first.
PiUpEntry::~PiUpEntry() = default;

PointerList* PiUpEntry::getPrimaryList() const { return primaryList_; }

// A new primary list starts a new count, so the totals go back to 0 even
// when the list is null or the one already held. Handing over the list the
// entry already owns must not release it: the entry would keep a dangling
// pointer and release it a second time later.
PointerList* PiUpEntry::setPrimaryList(PointerList* list) {
  if (list != primaryList_) releaseList(primaryList_);
  netByteTotal_ = 0;
  fullByteTotal_ = 0;
  primaryList_ = list;
  return primaryList_;
}

PointerList* PiUpEntry::getSecondaryList() const { return secondaryList_; }

void PiUpEntry::setSecondaryList(PointerList* list) {
  if (list != secondaryList_) releaseList(secondaryList_);
  secondaryList_ = list;
}

void PiUpEntry::setEntryNumber(int32_t number) { entryNumber_ = number; }
int32_t PiUpEntry::getEntryNumber() const { return entryNumber_; }
void PiUpEntry::setExtraValue(int32_t value) { extraValue_ = value; }
int32_t PiUpEntry::getExtraValue() const { return extraValue_; }
void PiUpEntry::setSecondExtraValue(int32_t value) { secondExtraValue_ = value; }
int32_t PiUpEntry::getSecondExtraValue() const { return secondExtraValue_; }

// Full sizes count only for an entry that copies in more than one pass; the
// in-memory flag decides, as loadAll or setOnePass left it.
void PiUpEntry::countNewFile(const WIN32_FIND_DATAA* source) {
  const uint64_t size = fileSizeOf(*source);
  netByteTotal_ = wrappingAdd(netByteTotal_, size);
  if (getOnePass() == 0) fullByteTotal_ = wrappingAdd(fullByteTotal_, size);
}

void PiUpEntry::countReplacedFile(const WIN32_FIND_DATAA* source,
                                  const WIN32_FIND_DATAA* target) {
  netByteTotal_ =
      wrappingAdd(netByteTotal_, static_cast<uint64_t>(fileSizeDifference(source, target)));
  if (getOnePass() == 0) fullByteTotal_ = wrappingAdd(fullByteTotal_, fileSizeOf(*source));
}

int64_t PiUpEntry::getNetByteTotal() const { return netByteTotal_; }
int64_t PiUpEntry::getFullByteTotal() const { return fullByteTotal_; }
void PiUpEntry::addToNetByteTotal(int64_t amount) {
  netByteTotal_ = wrappingAdd(netByteTotal_, static_cast<uint64_t>(amount));
}
void PiUpEntry::addToFullByteTotal(int64_t amount) {
  fullByteTotal_ = wrappingAdd(fullByteTotal_, static_cast<uint64_t>(amount));
}
void PiUpEntry::setNetByteTotal(int64_t value) { netByteTotal_ = value; }
void PiUpEntry::setFullByteTotal(int64_t value) { fullByteTotal_ = value; }
