// The frame every traced function of the C interface runs in.
//
// A framed call writes an entry trace record, runs its checks in the fixed
// order (lock, handle, pointers, text lengths; the first failure decides the
// code and nothing after it runs), does its work inside one store
// transaction, and writes an exit record with the code as decimal text. No
// C++ exception leaves a framed call: running out of memory becomes
// UPRC_NOT_ENOUGH_MEMORY and the store work rolls back. When any read or
// write of the call did not reach the store (busy, unreadable, full,
// damaged, ...), or the commit failed, the call rolls back, issues no handle
// and returns UPRC_STORE_UNAVAILABLE, whatever its work concluded from the
// defaults it was given. A call whose values from the store's cache turn
// out to be of an older state than a later read of it sees is rolled back
// and run once more on the store alone, so a call sees one state.
//
// A function states only its own checks and work:
//
//   return framedCall(kTraceSetDescription, StoreAccess::kWrite, [&] {
//     PiUpEntry* entry = nullptr;
//     Checks checks;
//     checks.lock().handle(handle, &entry).pointers({text}).lengths({text});
//     if (checks.failed()) return checks.code();
//     ...
//   });
#ifndef KSNUP_API_CALL_FRAME_H_
#define KSNUP_API_CALL_FRAME_H_

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

#include "ksncore/configuration.h"
#include "ksnup/api/pending_handles.h"
#include "ksnup/ksnup.h"

class PiUpEntry;

namespace ksnup {

class OpenEntry;

// Trace function numbers of the C interface.
enum TraceNumber : int32_t {
  kTraceGetLockHolderName = 0,
  kTraceAddPackageFile = 1,
  kTraceRemovePackageFile = 2,
  kTraceFreeEntryHandle = 3,
  kTraceCreateUpdateEntry = 4,
  kTraceGetEntryHandle = 5,
  kTraceFindEntry = 6,
  kTraceDeleteEntry = 7,
  kTraceGetDescription = 8,
  kTraceSetDescription = 9,
  kTraceGetSourcePath = 10,
  kTraceSetSourcePath = 11,
  kTraceGetTargetPath = 12,
  kTraceSetTargetPath = 13,
  kTraceGetEntryAttributes = 14,
  kTraceSetEntryAttributes = 15,
  kTraceSetCallbackDLL = 16,
  kTraceGetCallbackDLL = 17,
  // Extensions beyond the suite's interface.
  kTraceGetPackageFile = 18,
  kTraceGetEntryNumber = 19,
  kTraceReturnCodeText = 20,
  kTraceGetRequireSignature = 21,
  kTraceSetRequireSignature = 22,
  // The signed-source policy, from 30 up.
  kTraceGetSignedName = 30,
  kTraceSetSignedName = 31,
  kTraceGetSignaturesRequired = 32,
  kTraceSetSignaturesRequired = 33,
  kTraceGetFreshnessHours = 34,
  kTraceSetFreshnessHours = 35,
  // The hold and the removal of dropped files, in a range of their own.
  kTraceGetHeld = 40,
  kTraceSetHeld = 41,
  kTraceGetRemoveDropped = 42,
  kTraceSetRemoveDropped = 43,
};

// What a framed call does with the store.
enum class StoreAccess { kNone, kRead, kWrite };

// The trace records of one call. The switch is asked afresh for each record,
// so tracing turned on during a call shows only its exit.
class CallFrame {
 public:
  explicit CallFrame(int32_t traceNumber);
  // Writes the exit record and returns `code`.
  uint32_t exit(uint32_t code) const;
  // Writes an exit record carrying `text`, for a function whose result is a
  // text rather than a code, and returns `text`.
  const char* exitWithText(const char* text) const;

 private:
  int32_t traceNumber_;
};

// The common checks, in the order they are called; once one has failed the
// later ones do nothing, so the first failure decides the code.
class Checks {
 public:
  // Takes the update lock (kept from then on, whatever later checks find).
  Checks& lock();
  // The handle must name an open entry whose number still holds the entry
  // it opened (read in the call's store transaction). The entry stays alive
  // as long as this object, even if another thread closes the handle.
  Checks& handle(uint32_t handle, PiUpEntry** entry);
  Checks& pointers(std::initializer_list<const void*> pointers);
  // Texts of at most UPRC_MAX_TEXT_LENGTH bytes; call after pointers().
  Checks& lengths(std::initializer_list<const char*> texts);
  // Any other check of a function's own.
  Checks& require(bool ok, uint32_t code);

  bool failed() const { return code_ != UPRC_OK; }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_ = UPRC_OK;
  std::shared_ptr<OpenEntry> entry_;
};

// The getters' output rule: at most bufferLength - 1 bytes and a NUL (nothing
// when bufferLength is 0), the value's length plus 1 in *requiredLength, and
// UPRC_BUFFER_OVERFLOW when that exceeds bufferLength.
uint32_t copyOut(std::string_view value, char* buffer, uint32_t bufferLength,
                 uint32_t* requiredLength);

// Records in the message log what an exception that is no allocation
// failure said, so a fault the frame hides from its caller is still found.
void logUnexpectedException(const char* what) noexcept;

// Runs `work` inside a store transaction of the given kind, turning an
// allocation failure into UPRC_NOT_ENOUGH_MEMORY, any other exception into
// the same code after its text is logged, and a store that let the work down
// into UPRC_STORE_UNAVAILABLE (each with a rollback and no handle issued).
template <class Work>
uint32_t runGuarded(StoreAccess access, Work&& work) noexcept {
  try {
    if (access == StoreAccess::kNone) return work();
    // A run whose values from the cache turned out to belong to an older
    // state of the store is rolled back and run again on the store alone.
    for (auto cache = StoreTransaction::kCacheAllowed;; cache = StoreTransaction::kStoreOnly) {
      PendingHandles handles;
      StoreTransaction transaction(
          access == StoreAccess::kWrite ? StoreTransaction::kWrite : StoreTransaction::kRead, cache);
      uint32_t code = work();
      if (transaction.mustRepeat()) continue;
      if (!transaction.failed()) transaction.commit();
      if (transaction.failed()) return UPRC_STORE_UNAVAILABLE;
      handles.commit();
      return code;
    }
  } catch (const std::bad_alloc&) {
    return UPRC_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& error) {
    logUnexpectedException(error.what());
    return UPRC_NOT_ENOUGH_MEMORY;
  } catch (...) {
    logUnexpectedException("an exception of an unknown type");
    return UPRC_NOT_ENOUGH_MEMORY;
  }
}

// The whole frame: entry record, the guarded work, exit record.
template <class Work>
uint32_t framedCall(int32_t traceNumber, StoreAccess access, Work&& work) noexcept {
  CallFrame frame(traceNumber);
  return frame.exit(runGuarded(access, static_cast<Work&&>(work)));
}

}  // namespace ksnup

#endif  // KSNUP_API_CALL_FRAME_H_
