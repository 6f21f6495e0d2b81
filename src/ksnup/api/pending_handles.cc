// Issuing and closing handles in step with the store work of a framed call.
#include "ksnup/api/pending_handles.h"

#include <cassert>
#include <utility>

#include "ksnup/api/entry_table.h"
#include "ksnup/api/open_entry.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnup {
namespace {

thread_local PendingHandles* currentPending = nullptr;

}  // namespace

// Remembering the previous frame lets framed calls nest on one thread: the innermost one is
// current, and the destructor puts the outer one back.
PendingHandles::PendingHandles() noexcept : outer_(currentPending) { currentPending = this; }

PendingHandles::~PendingHandles() {
  currentPending = outer_;
  // Handle 0 stands for none issued, so a call that issued nothing leaves the table and the
  // caller's output alone.
  if (committed_ || issued_ == 0) return;
  entryTable().takeObject(issued_);
  *output_ = previousOutput_;
}

void PendingHandles::commit() noexcept {
  committed_ = true;
  if (closing_ != 0) ksnUP_FreeEntryHandle(closing_);
}

uint32_t issueHandle(std::shared_ptr<OpenEntry> entry, uint32_t* handle) {
  PendingHandles* pending = currentPending;
  assert((pending == nullptr || pending->issued_ == 0) && "one handle per call");
  // This comes before any change to the pending record: if adding throws, nothing is marked as
  // issued and the destructor has no handle to take back.
  const uint32_t issued = entryTable().addObject(std::move(entry));
  if (pending != nullptr) {
    pending->issued_ = issued;
    pending->output_ = handle;
    pending->previousOutput_ = *handle;
  }
  *handle = issued;
  return UPRC_OK;
}

void closeHandleAfterCommit(uint32_t handle) {
  if (currentPending == nullptr) {
    ksnUP_FreeEntryHandle(handle);
    return;
  }
  currentPending->closing_ = handle;
}

}  // namespace ksnup
