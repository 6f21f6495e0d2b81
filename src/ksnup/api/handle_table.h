// PiBbHandleManager: the table that maps handles to the objects behind them.
//
// A handle is a slot index. Slot 0 is never filled, so handle 0 is never
// valid. addObject searches next-fit: from the slot after the handle issued
// last up to the end, then from 1 up to that handle, and only then grows by
// `growBy` slots, so a released handle is not issued again at once while
// higher free slots exist.
//
// The table shares the ownership of what it holds: a lookup hands out a
// reference of its own, so an object taken out of its slot by one thread
// lives on until a thread that looked it up a moment before has finished
// with it, and dies when the last reference goes. A thread closing a handle
// while another uses it makes the other's next lookup fail; the one already
// under way never reads freed memory.
//
// One mutex guards the slots: lookups must not read the slot storage while
// an addObject of another thread moves it to grow it.
#ifndef KSNUP_API_HANDLE_TABLE_H_
#define KSNUP_API_HANDLE_TABLE_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ksncore/core_mutex.h"

template <class T>
class PiBbHandleManager {
 public:
  PiBbHandleManager(uint32_t initialSlots, uint32_t growBy)
      // Slot 0 always exists (and stays empty), so the first new slot of a
      // growth is never 0.
      : slots_(initialSlots > 0 ? initialSlots : 1, nullptr), growBy_(growBy), mutex_(0) {}
  // Drops the table's references: what no running call still uses dies here.
  virtual ~PiBbHandleManager() = default;
  PiBbHandleManager(const PiBbHandleManager&) = delete;
  PiBbHandleManager& operator=(const PiBbHandleManager&) = delete;

  // Stores the object and returns its new handle (never 0). Throws
  // std::bad_alloc when the slots cannot grow; the table is then unchanged.
  uint32_t addObject(std::shared_ptr<T> object) {
    CoreMutexGuard guard(mutex_);
    const uint32_t count = static_cast<uint32_t>(slots_.size());
    uint32_t taken = findFree(lastHandle_ + 1, count);
    if (taken == 0) taken = findFree(1, lastHandle_ + 1 < count ? lastHandle_ + 1 : count);
    if (taken == 0) {
      // Grow by a whole step; a step of 0 would never make room.
      uint32_t step = growBy_ > 0 ? growBy_ : 1;
      slots_.resize(static_cast<std::size_t>(count) + step, nullptr);
      taken = count;
    }
    slots_[taken] = std::move(object);
    lastHandle_ = taken;
    return taken;
  }

  // The object of the handle, or null for an empty slot or a handle at or
  // beyond the slot count. The reference keeps the object alive however
  // the slot changes meanwhile.
  std::shared_ptr<T> getObject(uint32_t handle) const {
    CoreMutexGuard guard(mutex_);
    if (handle >= slots_.size()) return nullptr;
    return slots_[handle];
  }

  // Empties the handle's slot and drops the table's reference.
  void removeObject(uint32_t handle) {
    // The object may die here; that happens after the mutex is released.
    std::shared_ptr<T> dropped = takeObject(handle);
  }

  // Empties the handle's slot and gives back what it held (null for an
  // empty or out-of-range handle), in one step: of two threads closing the
  // same handle, only one receives the object.
  std::shared_ptr<T> takeObject(uint32_t handle) {
    CoreMutexGuard guard(mutex_);
    if (handle >= slots_.size()) return nullptr;
    return std::exchange(slots_[handle], nullptr);
  }

  uint32_t slotCount() const {
    CoreMutexGuard guard(mutex_);
    return static_cast<uint32_t>(slots_.size());
  }

 private:
  // The first empty slot in [from, end), skipping slot 0; 0 when there is none.
  uint32_t findFree(uint32_t from, uint32_t end) const KSN_REQUIRES(mutex_) {
    for (uint32_t i = from > 0 ? from : 1; i < end; ++i)
      if (slots_[i] == nullptr) return i;
    return 0;
  }

  std::vector<std::shared_ptr<T>> slots_ KSN_GUARDED_BY(mutex_);
  const uint32_t growBy_;
  uint32_t lastHandle_ KSN_GUARDED_BY(mutex_) = 0;
  mutable CoreMutex mutex_;
};

#endif  // KSNUP_API_HANDLE_TABLE_H_
