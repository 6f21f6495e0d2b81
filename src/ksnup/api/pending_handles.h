// The handle table changes of one framed call that wait on its store work.
//
// A call that opens or creates an entry issues its handle while the store
// transaction is still open (so that a table that cannot grow rolls the
// store back); when the store then fails, or the commit does, the handle is
// taken back and the caller's output is left as it was, so no handle ever
// names work the store did not do. A call that closes a handle as part of
// its store work (deletion) closes it only once that work is committed, so
// a deletion the store refused leaves the handle open.
//
// The frame makes one PendingHandles per call on its stack; the functions
// below reach the current one of this thread.
#ifndef KSNUP_API_PENDING_HANDLES_H_
#define KSNUP_API_PENDING_HANDLES_H_

#include <cstdint>
#include <memory>

namespace ksnup {

class OpenEntry;

class PendingHandles {
 public:
  PendingHandles() noexcept;
  // Takes back an issued handle unless commit() was called.
  ~PendingHandles();
  PendingHandles(const PendingHandles&) = delete;
  PendingHandles& operator=(const PendingHandles&) = delete;

  // The store work is committed: the issued handle stays and a pending
  // close is done.
  void commit() noexcept;

 private:
  friend uint32_t issueHandle(std::shared_ptr<OpenEntry> entry, uint32_t* handle);
  friend void closeHandleAfterCommit(uint32_t handle);

  PendingHandles* outer_;
  uint32_t issued_ = 0;
  uint32_t* output_ = nullptr;
  uint32_t previousOutput_ = 0;
  uint32_t closing_ = 0;
  bool committed_ = false;
};

// Adds the entry to the table and writes its handle to *handle; the handle
// is taken back if the call's store work fails. May throw std::bad_alloc
// when the table cannot grow (the table then holds no share of the entry).
uint32_t issueHandle(std::shared_ptr<OpenEntry> entry, uint32_t* handle);

// Closes the handle (through ksnUP_FreeEntryHandle, with its trace records)
// once the call's store work is committed; outside a framed call, at once.
void closeHandleAfterCommit(uint32_t handle);

}  // namespace ksnup

#endif  // KSNUP_API_PENDING_HANDLES_H_
