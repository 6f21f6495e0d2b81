// The property functions of the C interface: the four text getters and
// setters, the attributes word and the package file list (changed by name,
// read by index) of an open entry.
//
// Nothing is cached: every getter reads the store afresh through the
// handle's entry number and every setter writes it at once, so a value
// changed through another handle or by another program is seen at the next
// read. The entry object's in-memory copies are neither read nor changed.
// Getters take no update lock, so they run while another program holds it.
#include "ksnup/api/call_frame.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnup {
namespace {

using TextRead = ConfigString (PiUpKeyword::*)(int32_t) const;
using TextWrite = void (PiUpKeyword::*)(const ConfigString&, int32_t);

// The text getters' steps, shared by the four of them.
uint32_t getText(int32_t traceNumber, TextRead read, uint32_t handle, char* buffer,
                 uint32_t bufferLength, uint32_t* requiredLength) {
  return framedCall(traceNumber, StoreAccess::kRead, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.handle(handle, &entry).pointers({buffer, requiredLength});
    if (checks.failed()) return checks.code();

    const ConfigString value = (entry->*read)(entry->getEntryNumber());
    return copyOut(value.text, buffer, bufferLength, requiredLength);
  });
}

// The text setters' steps, shared by the four of them.
uint32_t setText(int32_t traceNumber, TextWrite write, uint32_t handle, const char* text) {
  return framedCall(traceNumber, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry).pointers({text}).lengths({text});
    if (checks.failed()) return checks.code();

    (entry->*write)(ConfigString(text), entry->getEntryNumber());
    return UPRC_OK;
  });
}

// The words an entry keeps on keys of their own (the signature requirement,
// the hold, the removal of dropped files, the policy numbers of signed
// sources): one getter step and one setter step, each given how the value
// is shaped on its way.
using WordRead = int32_t (PiUpKeyword::*)(int32_t) const;
using WordWrite = void (PiUpKeyword::*)(int32_t, int32_t);

template <typename Shape>
uint32_t getEntryWord(int32_t traceNumber, uint32_t handle, uint32_t* value, WordRead read,
                      Shape shape) {
  return framedCall(traceNumber, StoreAccess::kRead, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.handle(handle, &entry).pointers({value});
    if (checks.failed()) return checks.code();
    *value = shape((entry->*read)(entry->getEntryNumber()));
    return UPRC_OK;
  });
}

template <typename Shape>
uint32_t setEntryWord(int32_t traceNumber, uint32_t handle, uint32_t value, WordWrite write,
                      Shape shape) {
  return framedCall(traceNumber, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry);
    if (checks.failed()) return checks.code();
    (entry->*write)(shape(value), entry->getEntryNumber());
    return UPRC_OK;
  });
}

// A flag reads and is stored as 1 or 0, whatever was given.
uint32_t flagOf(int32_t stored) { return stored != 0 ? 1u : 0u; }
int32_t storedFlag(uint32_t given) { return given != 0 ? 1 : 0; }

uint32_t getEntryFlag(int32_t traceNumber, uint32_t handle, uint32_t* flag, WordRead read) {
  return getEntryWord(traceNumber, handle, flag, read, flagOf);
}

uint32_t setEntryFlag(int32_t traceNumber, uint32_t handle, uint32_t flag, WordWrite write) {
  return setEntryWord(traceNumber, handle, flag, write, storedFlag);
}

}  // namespace
}  // namespace ksnup

using ksnup::Checks;
using ksnup::framedCall;
using ksnup::StoreAccess;

uint32_t ksnUP_GetDescription(uint32_t handle, char* buffer, uint32_t bufferLength,
                              uint32_t* requiredLength) {
  return ksnup::getText(ksnup::kTraceGetDescription, &PiUpKeyword::readDescription, handle, buffer,
                        bufferLength, requiredLength);
}

uint32_t ksnUP_SetDescription(uint32_t handle, const char* text) {
  return ksnup::setText(ksnup::kTraceSetDescription, &PiUpKeyword::writeDescription, handle, text);
}

uint32_t ksnUP_GetSourcePath(uint32_t handle, char* buffer, uint32_t bufferLength,
                             uint32_t* requiredLength) {
  return ksnup::getText(ksnup::kTraceGetSourcePath, &PiUpKeyword::readSource, handle, buffer,
                        bufferLength, requiredLength);
}

uint32_t ksnUP_SetSourcePath(uint32_t handle, const char* text) {
  return ksnup::setText(ksnup::kTraceSetSourcePath, &PiUpKeyword::writeSource, handle, text);
}

uint32_t ksnUP_GetTargetPath(uint32_t handle, char* buffer, uint32_t bufferLength,
                             uint32_t* requiredLength) {
  return ksnup::getText(ksnup::kTraceGetTargetPath, &PiUpKeyword::readTarget, handle, buffer,
                        bufferLength, requiredLength);
}

uint32_t ksnUP_SetTargetPath(uint32_t handle, const char* text) {
  return ksnup::setText(ksnup::kTraceSetTargetPath, &PiUpKeyword::writeTarget, handle, text);
}

uint32_t ksnUP_GetCallbackDLL(uint32_t handle, char* buffer, uint32_t bufferLength,
                              uint32_t* requiredLength) {
  return ksnup::getText(ksnup::kTraceGetCallbackDLL, &PiUpKeyword::readCallbackDLL, handle, buffer,
                        bufferLength, requiredLength);
}

uint32_t ksnUP_SetCallbackDLL(uint32_t handle, const char* text) {
  return ksnup::setText(ksnup::kTraceSetCallbackDLL, &PiUpKeyword::writeCallbackDLL, handle, text);
}

uint32_t ksnUP_GetEntryAttributes(uint32_t handle, uint32_t* attributes) {
  return framedCall(ksnup::kTraceGetEntryAttributes, StoreAccess::kRead, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.handle(handle, &entry).pointers({attributes});
    if (checks.failed()) return checks.code();

    *attributes = entry->readAttributes(entry->getEntryNumber());
    return UPRC_OK;
  });
}

uint32_t ksnUP_SetEntryAttributes(uint32_t handle, uint32_t attributes) {
  return framedCall(ksnup::kTraceSetEntryAttributes, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry);
    if (checks.failed()) return checks.code();

    // Bits without an option are dropped by writeAttributes itself.
    entry->writeAttributes(attributes, entry->getEntryNumber());
    return UPRC_OK;
  });
}

uint32_t ksnUP_AddPackageFile(uint32_t handle, const char* packageFile) {
  return framedCall(ksnup::kTraceAddPackageFile, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry).pointers({packageFile}).lengths({packageFile});
    if (checks.failed()) return checks.code();

    // UPRC_OK or UPRC_PACKAGE_LIST_FULL, handed on as it comes.
    return entry->addPackageFile(packageFile, entry->getEntryNumber());
  });
}

uint32_t ksnUP_RemovePackageFile(uint32_t handle, const char* packageFile) {
  return framedCall(ksnup::kTraceRemovePackageFile, StoreAccess::kWrite, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.lock().handle(handle, &entry).pointers({packageFile}).lengths({packageFile});
    if (checks.failed()) return checks.code();

    return entry->removePackageFile(packageFile, entry->getEntryNumber()) != 0
               ? UPRC_PACKAGE_NOT_FOUND
               : UPRC_OK;
  });
}

uint32_t ksnUP_GetPackageFile(uint32_t handle, uint32_t index, char* buffer,
                              uint32_t bufferLength, uint32_t* requiredLength) {
  return framedCall(ksnup::kTraceGetPackageFile, StoreAccess::kRead, [&] {
    PiUpEntry* entry = nullptr;
    Checks checks;
    checks.handle(handle, &entry).pointers({buffer, requiredLength});
    if (checks.failed()) return checks.code();

    // The list is compact and ends at the first position that reads the
    // absent marker, so an index past it names nothing.
    if (index < 1 || index > 99) return UPRC_PACKAGE_NOT_FOUND;
    const ConfigString name =
        entry->readPackageFile(static_cast<int32_t>(index), entry->getEntryNumber());
    if (name == notFoundText) return UPRC_PACKAGE_NOT_FOUND;
    return ksnup::copyOut(name.text, buffer, bufferLength, requiredLength);
  });
}

uint32_t ksnUP_GetRequireSignature(uint32_t handle, uint32_t* required) {
  return ksnup::getEntryFlag(ksnup::kTraceGetRequireSignature, handle, required,
                             &PiUpKeyword::readRequireSignature);
}

uint32_t ksnUP_SetRequireSignature(uint32_t handle, uint32_t required) {
  return ksnup::setEntryFlag(ksnup::kTraceSetRequireSignature, handle, required,
                             &PiUpKeyword::writeRequireSignature);
}


uint32_t ksnUP_GetHeld(uint32_t handle, uint32_t* held) {
  return ksnup::getEntryFlag(ksnup::kTraceGetHeld, handle, held, &PiUpKeyword::readHeld);
}
uint32_t ksnUP_SetHeld(uint32_t handle, uint32_t held) {
  return ksnup::setEntryFlag(ksnup::kTraceSetHeld, handle, held, &PiUpKeyword::writeHeld);
}
uint32_t ksnUP_GetRemoveDropped(uint32_t handle, uint32_t* remove) {
  return ksnup::getEntryFlag(ksnup::kTraceGetRemoveDropped, handle, remove, &PiUpKeyword::readRemoveDropped);
}
uint32_t ksnUP_SetRemoveDropped(uint32_t handle, uint32_t remove) {
  return ksnup::setEntryFlag(ksnup::kTraceSetRemoveDropped, handle, remove, &PiUpKeyword::writeRemoveDropped);
}

uint32_t ksnUP_GetSignedName(uint32_t handle, char* buffer, uint32_t bufferLength,
                             uint32_t* requiredLength) {
  return ksnup::getText(ksnup::kTraceGetSignedName, &PiUpKeyword::readSignedName, handle, buffer,
                        bufferLength, requiredLength);
}

uint32_t ksnUP_SetSignedName(uint32_t handle, const char* name) {
  return ksnup::setText(ksnup::kTraceSetSignedName, &PiUpKeyword::writeSignedName, handle, name);
}

namespace {

using ksnup::WordRead;
using ksnup::WordWrite;

// The policy numbers: the write keeps a value within its range; this only
// keeps it an int32_t on the way there.
uint32_t getPolicyNumber(int32_t traceNumber, WordRead read, uint32_t handle, uint32_t* value) {
  return ksnup::getEntryWord(traceNumber, handle, value, read,
                      [](int32_t stored) { return static_cast<uint32_t>(stored); });
}

uint32_t setPolicyNumber(int32_t traceNumber, WordWrite write, uint32_t handle, uint32_t value) {
  return ksnup::setEntryWord(traceNumber, handle, value, write, [](uint32_t given) {
    return given > 1000000u ? 1000000 : static_cast<int32_t>(given);
  });
}

}  // namespace

uint32_t ksnUP_GetSignaturesRequired(uint32_t handle, uint32_t* count) {
  return getPolicyNumber(ksnup::kTraceGetSignaturesRequired, &PiUpKeyword::readSignaturesRequired,
                         handle, count);
}
uint32_t ksnUP_SetSignaturesRequired(uint32_t handle, uint32_t count) {
  return setPolicyNumber(ksnup::kTraceSetSignaturesRequired, &PiUpKeyword::writeSignaturesRequired,
                         handle, count);
}
uint32_t ksnUP_GetFreshnessHours(uint32_t handle, uint32_t* hours) {
  return getPolicyNumber(ksnup::kTraceGetFreshnessHours, &PiUpKeyword::readFreshnessHours, handle,
                         hours);
}
uint32_t ksnUP_SetFreshnessHours(uint32_t handle, uint32_t hours) {
  return setPolicyNumber(ksnup::kTraceSetFreshnessHours, &PiUpKeyword::writeFreshnessHours, handle,
                         hours);
}
