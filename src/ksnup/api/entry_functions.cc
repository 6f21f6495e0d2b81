// The entry functions of the C interface: create, open by position, find by
// paths, close, delete, and tell an open entry's number.
//
// Each runs in the call frame (call_frame.h), which traces it, runs its store
// work in one store transaction and turns an exception into
// UPRC_NOT_ENOUGH_MEMORY with a rollback. Creation and deletion take a write
// transaction, so the search for a free number and the writes that claim it
// are one step against every other thread and process; the look-ups read one
// snapshot of the store.
//
// An opened entry gets its number and identity before its handle is
// published, so no other thread can find it in the table with number 0, and
// the handle table shares its ownership from then on: the object dies when
// its handle is closed and no running call uses it any more. Handles are
// issued and closed through pending_handles.h, so a call whose store work
// failed leaves the table as it was.
//
// Creation gives the entry a new identity and deletion empties it, so a
// handle that another program's deletion (and re-creation of the number)
// left behind is told apart from the entry now under its number.
#include <memory>

#include "ksnup/api/call_frame.h"
#include "ksnup/api/entry_table.h"
#include "ksnup/api/entry_walk.h"
#include "ksnup/api/pending_handles.h"
#include "ksnup/entry/identity.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnup {
namespace {

// Loads entry `number` into a new object and publishes it under a new handle.
uint32_t openEntry(int32_t number, uint32_t* handle) {
  auto entry = std::make_shared<OpenEntry>();
  entry->loadAll(number);
  entry->bind(number, ksnup::readIdentity(*entry, number));
  return issueHandle(std::move(entry), handle);
}

// Empties the keys an entry keeps beside the suite's own (the signature
// requirement and policy, the hold, the removal of dropped files), which the
// reset does not know: a number freed by a program that did not know them
// may still hold them, and a deleted entry leaves none to a new one.
void clearKeysOfItsOwn(PiUpKeyword* entry, int32_t number) {
  entry->clearRequireSignature(number);
  entry->clearSignaturePolicy(number);
  entry->clearHeld(number);
  entry->clearRemoveDropped(number);
}

}  // namespace
}  // namespace ksnup

using ksnup::Checks;
using ksnup::framedCall;
using ksnup::StoreAccess;

uint32_t ksnUP_CreateUpdateEntry(const char* description, const char* sourcePath,
                                 const char* targetPath, uint32_t* handle) {
  return framedCall(ksnup::kTraceCreateUpdateEntry, StoreAccess::kWrite, [&] {
    Checks checks;
    checks.lock()
        .pointers({handle, sourcePath, description, targetPath})
        .lengths({sourcePath, description, targetPath});
    if (checks.failed()) return checks.code();

    // Allocated before the search, so a failure gives 8 even on a full store;
    // any keyword reads any number, so the new object walks the numbers itself.
    auto entry = std::make_shared<ksnup::OpenEntry>();
    const int32_t number = ksnup::findFreeEntryNumber(*entry);
    if (number == 0) return UPRC_NO_FREE_ENTRY;

    entry->resetEntry(number);
    entry->writeStatus(inUseText, number);
    entry->writeSource(ConfigString(sourcePath), number);
    entry->writeTarget(ConfigString(targetPath), number);
    entry->writeDescription(ConfigString(description), number);
    entry->writeTime(neverUpdatedText, number);
    entry->setEntryNumber(number);
    entry->writeOnePass(0, number);
    entry->writeSubDirectory(0, number);
    entry->writePkgDriven(0, number);
    entry->writeFileDriven(1, number);
    entry->writeBacklevel(0, number);
    entry->writeCallbackDLL(ConfigString(""), number);
    ksnup::clearKeysOfItsOwn(entry.get(), number);
    const ConfigString identity = ksnup::newIdentity();
    ksnup::writeIdentity(*entry, identity, number);
    entry->bind(number, identity);
    return ksnup::issueHandle(std::move(entry), handle);
  });
}

uint32_t ksnUP_GetEntryHandle(uint32_t entryIndex, uint32_t* handle) {
  return framedCall(ksnup::kTraceGetEntryHandle, StoreAccess::kRead, [&] {
    Checks checks;
    checks.pointers({handle}).require(
        entryIndex >= ksnup::kFirstEntryNumber && entryIndex <= ksnup::kLastEntryNumber,
        UPRC_INVALID_ENTRY_INDEX);
    if (checks.failed()) return checks.code();

    const PiUpKeyword reader(0);
    const int32_t number = ksnup::findEntryInUse(reader, entryIndex);
    if (number == 0) return UPRC_ENTRY_NOT_FOUND;
    return ksnup::openEntry(number, handle);
  });
}

uint32_t ksnUP_FindEntry(const char* sourcePath, const char* targetPath,
                         const uint32_t* startNumber, uint32_t* handle) {
  return framedCall(ksnup::kTraceFindEntry, StoreAccess::kRead, [&] {
    Checks checks;
    checks.pointers({sourcePath, targetPath, startNumber, handle})
        .lengths({sourcePath, targetPath})
        .require(startNumber != nullptr && *startNumber >= ksnup::kFirstEntryNumber &&
                     *startNumber <= ksnup::kLastEntryNumber,
                 UPRC_INVALID_SEARCH_START);
    if (checks.failed()) return checks.code();

    const PiUpKeyword reader(0);
    const int32_t number =
        ksnup::findEntryByPaths(reader, static_cast<int32_t>(*startNumber), sourcePath, targetPath);
    if (number == 0) return UPRC_ENTRY_NOT_FOUND;
    return ksnup::openEntry(number, handle);
  });
}

uint32_t ksnUP_FreeEntryHandle(uint32_t handle) {
  // Not framedCall: a bad handle returns at once without an exit record, and
  // closing a handle never touches the store.
  ksnup::CallFrame frame(ksnup::kTraceFreeEntryHandle);
  // The slot is emptied in the same step that finds the object, so of two
  // threads closing one handle only one succeeds. The object dies here
  // unless a call of another thread still uses it; then it dies when that
  // call ends. A stale handle is closed like any other: closing needs no
  // entry behind it.
  if (ksnup::entryTable().takeObject(handle) == nullptr) return UPRC_INVALID_HANDLE;
  return frame.exit(UPRC_OK);
}

uint32_t ksnUP_DeleteEntry(uint32_t handle) {
  return framedCall(ksnup::kTraceDeleteEntry, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry);
    if (checks.failed()) return checks.code();

    entry->resetEntry(entry->getEntryNumber());
    ksnup::clearKeysOfItsOwn(entry, entry->getEntryNumber());
    // No handle still open on the number matches it any more.
    ksnup::clearIdentity(*entry, entry->getEntryNumber());
    // Closing goes through the exported function itself, so its trace records
    // sit between this call's own; it waits for the commit, so a deletion
    // the store refused leaves the handle open.
    ksnup::closeHandleAfterCommit(handle);
    return UPRC_OK;
  });
}

uint32_t ksnUP_GetEntryNumber(uint32_t handle, uint32_t* number) {
  return framedCall(ksnup::kTraceGetEntryNumber, StoreAccess::kNone, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.handle(handle, &entry).pointers({number});
    if (checks.failed()) return checks.code();

    *number = static_cast<uint32_t>(entry->getEntryNumber());
    return UPRC_OK;
  });
}
